#pragma once
#include <string_view>

namespace lw::app {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) to standard error and exits with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace lw::app
