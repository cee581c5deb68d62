#pragma once
// What this binary is: the project version and the commit the build was configured at
// ("unknown" outside a git checkout), for --version and the metrics.
#include <string>
#include <string_view>

namespace lw {

std::string_view build_version();
std::string_view build_commit();

// "lodgeway VERSION (COMMIT)".
std::string version_text();

}  // namespace lw
