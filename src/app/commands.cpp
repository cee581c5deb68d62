#include "app/commands.hpp"

#include <cstdlib>

#include "app/fatal.hpp"
#include "app/maintenance.hpp"
#include "app/start.hpp"
#include "config/setting_checks.hpp"
#include "config/settings.hpp"

namespace lw::app {

namespace {

// Every unusable value gets its line before the process ends, so one run shows them all.
void stop_on_unusable_settings() {
    bool unusable = false;
    for (const auto& finding : config::check_settings(config::settings())) {
        if (finding.severity != config::Severity::kFatal) continue;
        error_line(finding.line);
        unusable = true;
    }
    if (unusable) std::exit(1);
}

}  // namespace

int run_command_line(const std::vector<std::string>& words) {
    stop_on_unusable_settings();
    for (const auto& word : words) {
        if (word == "migrate") Migrate();
        if (word == "seed") CreateDefaultData();
        if (word == "starter-role") create_starter_role();
    }
    if (!words.empty()) return 0;
    return StartApp();
}

}  // namespace lw::app
