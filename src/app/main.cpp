#include <vector>

#include "app/commands.hpp"
#include "config/settings.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (auto status = lw::app::run_information_word(words)) return *status;
    lw::config::init_settings();
    return lw::app::run_command_line(words);
}
