/*
 * Copies assignments from a stream or a file into the process environment, line by line. Later
 * lines win over earlier ones and over variables already set.
 */
#include "config/env_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace lw::config {

namespace {

void apply_line(const std::string& line) {
    // The first '=' splits the line, so "A=b=c" sets A to "b=c".
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return;  // no assignment, or an empty key
    std::string key = line.substr(0, eq);
    // c_str() would end the key at the zero byte and set a different, shorter name.
    if (key.find('\0') != std::string::npos) return;
    ::setenv(key.c_str(), line.c_str() + eq + 1, 1);
}

}  // namespace

Status apply_env_lines(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // A closing carriage return is not counted against the limit.
        if (line.size() > kMaxEnvLine + (line.ends_with('\r') ? 1 : 0)) {
            return fail(".env: line longer than 64 KiB");
        }
        if (line.ends_with('\r')) line.pop_back();
        apply_line(line);
    }
    return {};
}

Status apply_env_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("open " + path + ": " + std::strerror(errno));
    return apply_env_lines(in);
}

}  // namespace lw::config
