// The .env loader. Input: the file's bytes.
#include <dlfcn.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/env_file.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;

struct Assignment {
    std::string key, value;
    bool operator==(const Assignment&) const = default;
};

// While armed, setenv calls are recorded instead of applied: glibc keeps every string ever
// given to setenv, so millions of runs against the real environment would grow without bound.
bool armed = false;
std::vector<Assignment>& recorded() {
    static std::vector<Assignment> calls;
    return calls;
}

// What the loader promises: each line holding '=' after a non-empty key, its '\r' ending
// dropped, is applied verbatim (a C string ends at a NUL); a key holding NUL is skipped.
std::vector<Assignment> expected_assignments(std::string_view text, bool& too_long) {
    std::vector<Assignment> out;
    too_long = false;
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > config::kMaxEnvLine) {
            too_long = true;
            break;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.find('\0') != std::string_view::npos) continue;
        out.push_back({std::string(key), std::string(value.substr(0, value.find('\0')))});
    }
    return out;
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (armed) {
        expect(overwrite == 1, "a .env line replaces the variable");
        recorded().push_back({name, value});
        return 0;
    }
    using Real = int (*)(const char*, const char*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setenv"));
    return real(name, value, overwrite);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    std::istringstream in{std::string(text)};
    recorded().clear();
    armed = true;
    Status status = config::apply_env_lines(in);
    armed = false;
    bool too_long = false;
    auto expected = expected_assignments(text, too_long);
    expect(status.ok() != too_long, "only a line over the limit fails");
    expect(recorded() == expected, "every assignment line is applied verbatim, in order");
    return 0;
}
