#pragma once
// Roles (m_roles) and main roles (m_role_utama): the records clients may change, and the
// handlers of both lists.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::accounts {

struct RolesInput {
    std::string nama;
    std::string ket;
    std::optional<bool> aktif;
};

api::Handlers roles_handlers();
api::Handlers role_utama_handlers();

}  // namespace lw::accounts

namespace lw::store {

template <>
struct Table<accounts::RolesInput> {
    using R = accounts::RolesInput;
    static constexpr std::string_view name = "m_roles";
    static constexpr Field<R> fields[] = {
        {"nama", ColumnType::kStr, &R::nama},
        {"ket", ColumnType::kStr, &R::ket, 0, "Ket"},
        {"aktif", ColumnType::kFlag, &R::aktif, 0, "Aktif"},
    };
};

}  // namespace lw::store
