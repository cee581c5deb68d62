#pragma once
#include <optional>
#include <string>
#include <vector>

namespace lw::app {

// `--version` or `--help` anywhere among the words: prints the version or the usage to standard
// output and returns 0, before any setting is read. Nothing for other words.
std::optional<int> run_information_word(const std::vector<std::string>& words);

// Loads the settings (.env first) and stops the process (status 1, one line per setting on
// standard error) when a setting holds a value the service cannot use. Then runs each `migrate`,
// `seed` and `starter-role` word in order (others are ignored); serves HTTP only when there are no
// words. Returns the exit status.
int run_command_line(const std::vector<std::string>& words);

}  // namespace lw::app
