#pragma once
#include <string>

namespace lw::app {

// The listening port: the setting as it stands, or 2222 when it is empty, "0", blank or "null".
std::string choose_port(const std::string& configured);

// Starts the HTTP service; returns the exit status once it has stopped.
int StartApp();

}  // namespace lw::app
