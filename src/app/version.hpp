#pragma once
#include <string>

namespace lw::app {

// "lodgeway VERSION (COMMIT)": the project version and the commit the build was configured at
// ("unknown" outside a git checkout).
std::string version_text();

}  // namespace lw::app
