#include "ops/build_info.hpp"

// The build defines these for this file alone (a new commit then recompiles only it); a build
// that does not know them says so.
#ifndef LW_VERSION
#define LW_VERSION "unknown"
#endif
#ifndef LW_COMMIT
#define LW_COMMIT "unknown"
#endif

namespace lw::ops {

BuildInfo build_info() {
    return {LW_VERSION, LW_COMMIT};
}

}  // namespace lw::ops
