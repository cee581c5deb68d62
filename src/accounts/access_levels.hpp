#pragma once
// Access levels (akses_level): which role a user holds, with a kind of access, and who
// granted it. Nothing checks them; sign-in and the user detail show them with their role.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::accounts {

api::Handlers access_level_handlers();

// The row with its role under `role`; a missing row or role is "Data tidak ditemukan".
Result<std::string> access_level_with_role(std::int64_t access_level_id);
// What access_level_with_role writes.
api::EmbedShape access_level_with_role_shape();

}  // namespace lw::accounts
