#include "app/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/fatal.hpp"
#include "app/maintenance.hpp"
#include "app/start.hpp"
#include "util/build_info.hpp"
#include "config/setting_checks.hpp"
#include "config/settings.hpp"

namespace lw::app {

namespace {

constexpr const char* kUsage =
    "Usage: lodgeway [WORD...]\n"
    "\n"
    "Without a word, serves the HTTP API. Words run in the order given:\n"
    "  migrate        create or update every table\n"
    "  seed           insert the default main roles\n"
    "  starter-role   insert the role \"Admin\" when there is no role yet\n"
    "  --version      print the version and exit\n"
    "  --help         print this text and exit\n"
    "Other words are ignored.\n"
    "\n"
    "Settings come from the environment. A file .env in the working directory is read first:\n"
    "its KEY=VALUE lines override the environment. .env.example lists every setting. A value\n"
    "the service cannot use stops it at start-up with a line naming the setting.\n";

bool has_word(const std::vector<std::string>& words, const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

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

std::optional<int> run_information_word(const std::vector<std::string>& words) {
    if (has_word(words, "--version")) {
        std::cout << version_text() << std::endl;
        return 0;
    }
    if (has_word(words, "--help")) {
        std::cout << kUsage << std::flush;
        return 0;
    }
    return std::nullopt;
}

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
