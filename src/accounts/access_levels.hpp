#pragma once
// Access levels (akses_level): which role a user holds, with a kind of access, and who
// granted it. Nothing checks them; sign-in and the user detail show them with their role.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::accounts {

struct AksesLevelInput {
    std::int64_t user_id = 0;
    std::int64_t role_id = 0;
    std::int64_t tipe_akses = 0;
    std::int64_t created_by = 0;
};

api::Handlers access_level_handlers();

// The row with its role under `role`; a missing row or role is "Data tidak ditemukan".
Result<std::string> access_level_with_role(std::int64_t access_level_id);

}  // namespace lw::accounts

namespace lw::store {

template <>
struct Table<accounts::AksesLevelInput> {
    using R = accounts::AksesLevelInput;
    static constexpr std::string_view name = "akses_level";
    static constexpr Field<R> fields[] = {
        {"user_id", ColumnType::kInt, &R::user_id},
        {"role_id", ColumnType::kInt, &R::role_id},
        {"tipe_akses", ColumnType::kSmall, &R::tipe_akses},
        {"created_by", ColumnType::kInt, &R::created_by},
    };
};

}  // namespace lw::store
