#pragma once
// Percent-encoding of everything but the unreserved characters of RFC 3986 (and those a
// caller keeps, such as '/' in a path).
#include <string>
#include <string_view>

namespace lw {

std::string percent_encode(std::string_view text, std::string_view also_keep = {});

}  // namespace lw
