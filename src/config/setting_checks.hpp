#pragma once
// The start-up check of every setting: one table names each setting, how its value is read and
// the forms it accepts, and turns a value the service cannot use into one line.
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace lw::config {

enum class Severity {
    kWarning,  // the service starts; the value's current meaning stands
    kFatal,    // the service cannot work with the value and must not start
};

struct Finding {
    Severity severity = Severity::kFatal;
    // Written for every command word, not only when serving (the time zone, unknown keys).
    bool every_command = false;
    // "NAME=\"value\": why; accepted: forms", or "NAME is empty: ..." / "NAME (N bytes): ..."
    // for an empty or secret value. Never holds a secret's value, nor a line break.
    std::string line;
};

// Every finding for `s`, in the table's order.
std::vector<Finding> check_settings(const Settings& s);

// A warning for each of `keys` (the names in the environment) that starts like a setting
// (MAIN_, DB_, HTTP_, ...) but is none, naming the nearest setting:
// "DB_POOLSIZE: not a setting; did you mean DB_POOL_SIZE?".
std::vector<Finding> check_unknown_keys(const std::vector<std::string>& keys);

// The names of the variables in this process's environment.
std::vector<std::string> environment_keys();

}  // namespace lw::config
