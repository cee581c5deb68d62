#include "util/build_info.hpp"

// Given to this file alone by CMake, so a new commit recompiles one small file.
#ifndef LW_VERSION
#define LW_VERSION "unknown"
#endif
#ifndef LW_COMMIT
#define LW_COMMIT "unknown"
#endif

namespace lw {

std::string_view build_version() {
    return LW_VERSION;
}

std::string_view build_commit() {
    return LW_COMMIT;
}

std::string version_text() {
    return std::string("lodgeway ") + LW_VERSION + " (" + LW_COMMIT + ")";
}

}  // namespace lw
