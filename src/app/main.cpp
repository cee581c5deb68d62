/*
 * Tries the information words first, then runs the command line; either result is the exit status.
 */
#include <vector>

#include "app/commands.hpp"

int main(int argc, char** argv) {
    // Skips argv[0], the program's name.
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (auto status = lw::app::run_information_word(words)) return *status;
    return lw::app::run_command_line(words);
}
