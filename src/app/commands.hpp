#pragma once
#include <string>
#include <vector>

namespace lw::app {

// Runs each `migrate`, `seed` and `starter-role` word in order (others are ignored); serves HTTP
// only when there are no words. Returns the process exit status.
int run_command_line(const std::vector<std::string>& words);

}  // namespace lw::app
