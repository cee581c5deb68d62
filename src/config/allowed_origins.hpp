#pragma once
// CORS_ALLOWED_ORIGINS: the browser origins whose pages may call the API, each written
// exactly as a browser sends it in Origin.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace lw::config {

// The local client application's two development servers; used when the setting is empty.
inline constexpr const char* kDefaultAllowedOrigins =
    "http://localhost:3001,http://localhost:50238";

// Comma-separated origins, blanks around each ignored, each `scheme://host[:port]` in lower
// case (browsers send it so, and Origin is compared byte for byte); the defaults when empty.
// The error names the first entry that is not one and why.
Result<std::vector<std::string>> parse_allowed_origins(std::string_view text);

}  // namespace lw::config
