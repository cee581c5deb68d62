#include <vector>

#include "app/commands.hpp"
#include "config/settings.hpp"

int main(int argc, char** argv) {
    lw::config::init_settings();
    return lw::app::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
