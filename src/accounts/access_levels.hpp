#pragma once
// Access levels (akses_level): which role a user holds, with a kind of access, and who
// granted it. Nothing checks them; sign-in and the user detail show them with their role.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::accounts {

api::Handlers access_level_handlers();

// The row with its role under `role`; a missing row or role is "Data tidak ditemukan". Its
// statements are logged under `request_id`.
Awaitable<Result<std::string>> co_access_level_with_role(std::int64_t access_level_id,
                                                         std::string_view request_id);
// What co_access_level_with_role writes.
api::EmbedShape access_level_with_role_shape();

// The same for the levels of a page of rows in two statements (the levels, and their roles
// read through them), so that they go to the database with the page's other embeds:
// the statements, then from their results one object per id of `ids`, in order.
std::vector<store::Sql> levels_with_roles_statements(store::Dialect dialect,
                                                     const std::vector<std::int64_t>& ids);
Result<api::EmbedValues> levels_with_roles(api::EmbedResults results,
                                           const std::vector<std::int64_t>& ids);

}  // namespace lw::accounts
