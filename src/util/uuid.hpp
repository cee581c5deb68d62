#pragma once
// Random version-4 UUIDs.
#include <string>

namespace lw {

// A random version-4 UUID in canonical lower-case form (8-4-4-4-12 hex digits).
std::string new_uuid_v4();

}  // namespace lw
