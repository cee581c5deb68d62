#pragma once
// Loading of KEY=VALUE lines from a `.env` file into the process environment.
#include <istream>
#include <string>

#include "util/result.hpp"

namespace lw::config {

inline constexpr std::size_t kMaxEnvLine = 64 * 1024;

// Applies every line holding an '=' to the environment, verbatim (nothing is trimmed).
// Fails on a line longer than kMaxEnvLine; lines before it stay applied.
Status apply_env_lines(std::istream& in);

// Opens and applies `path`; the error names why it could not be opened.
Status apply_env_file(const std::string& path);

}  // namespace lw::config
