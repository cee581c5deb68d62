#include "app/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/fatal.hpp"
#include "app/maintenance.hpp"
#include "app/start.hpp"
#include "config/setting_checks.hpp"
#include "config/settings.hpp"
#include "log/lines.hpp"
#include "util/build_info.hpp"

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
    "its KEY=VALUE lines override the environment. .env.example and lodgeway(8) list every\n"
    "setting. A value the service cannot use stops it at start-up with a line naming the\n"
    "setting.\n";

bool has_word(const std::vector<std::string>& words, const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Every unusable value gets its line before the process ends, so one run shows them all.
// The warnings of loading (an unknown time zone, a key that is no setting) are written for
// every command word; the server writes the others once it starts.
void stop_on_unusable_settings(bool serving) {
    bool unusable = false;
    std::vector<config::Finding> findings = config::check_settings(config::settings());
    for (auto& finding : config::check_unknown_keys(config::environment_keys()))
        findings.push_back(std::move(finding));
    for (const auto& finding : findings) {
        if (finding.severity == config::Severity::kFatal) {
            error_line(finding.line);
            unusable = true;
        } else if (!serving && finding.every_command) {
            log::warning(finding.line);
        }
    }
    if (unusable) std::exit(1);
}

// Chosen before the first line: every line of the run, start-up and fatal ones included, is
// in the configured format. Under journald (JOURNAL_STREAM) each line leads with its priority.
void choose_log_format(const config::Settings& s) {
    if (s.log_format == "json") log::set_format(log::Format::json);
    const char* journal = std::getenv("JOURNAL_STREAM");
    log::set_journal_priorities(journal && *journal);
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
    // Files and folders the service makes (the SQLite file and its journal, uploads) are
    // its own and its group's, under systemd or not.
    ::umask(027);
    std::string env_file_problem = config::init_settings();
    choose_log_format(config::settings());
    if (!env_file_problem.empty()) log::info(env_file_problem);
    stop_on_unusable_settings(words.empty());
    for (const auto& word : words) {
        if (word == "migrate") Migrate();
        if (word == "seed") CreateDefaultData();
        if (word == "starter-role") create_starter_role();
    }
    if (!words.empty()) return 0;
    return StartApp();
}

}  // namespace lw::app
