#include "app/version.hpp"

// Given to this file alone by CMake, so a new commit recompiles one small file.
#ifndef LW_VERSION
#define LW_VERSION "unknown"
#endif
#ifndef LW_COMMIT
#define LW_COMMIT "unknown"
#endif

namespace lw::app {

std::string version_text() {
    return std::string("lodgeway ") + LW_VERSION + " (" + LW_COMMIT + ")";
}

}  // namespace lw::app
