#pragma once
#include <string_view>

namespace lw::app {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) to standard error.
void error_line(std::string_view message);

// Writes error_line(message) and exits with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace lw::app
