#pragma once
#include <string>
#include <vector>

namespace lw::app {

// Runs each `migrate` and `seed` word in order; serves HTTP only when there are no words.
// Returns the process exit status.
int run_command_line(const std::vector<std::string>& words);

}  // namespace lw::app
