#pragma once
// The version and commit the binary was built from, for lodgeway_build_info.
#include <string_view>

namespace lw::ops {

struct BuildInfo {
    std::string_view version;
    std::string_view commit;
};

BuildInfo build_info();

}  // namespace lw::ops
