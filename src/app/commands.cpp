#include "app/commands.hpp"

#include "app/maintenance.hpp"
#include "app/start.hpp"

namespace lw::app {

int run_command_line(const std::vector<std::string>& words) {
    for (const auto& word : words) {
        if (word == "migrate") Migrate();
        if (word == "seed") CreateDefaultData();
        if (word == "starter-role") create_starter_role();
    }
    if (!words.empty()) return 0;
    return StartApp();
}

}  // namespace lw::app
