/*
 * Sets up the handlers for two role lists by describing each as a resource and leaving the request
 * handling to api::make_handlers. The descriptions differ in their table, filters and answers to
 * failed updates and to deletes.
 */
#include "accounts/roles.hpp"

namespace lw::accounts {

using api::Filter;

namespace {

// The handlers build only `search`; `aktif` is a condition the lists also accept.
constexpr Filter kRoleFilters[] = {
    {"search", "m_roles.nama = ?"},
    {"aktif", "m_roles.aktif = ?", false},
};

constexpr Filter kRoleUtamaFilters[] = {
    {"search", "m_role_utama.nama = ?"},
    {"aktif", "m_role_utama.aktif = ?", false},
};

}  // namespace

// RolesInput is the type for client input here, so a body can set only `nama`, `ket` and `aktif`.
api::Handlers roles_handlers() {
    return api::make_handlers(api::Resource<store::RolesTables, RolesInput>{
        .module = "roles",
        .words = {"role", "roles",
                  "Roles, which access levels give to users and an access policy names."},
        .filters = kRoleFilters,
        .update_binding_error = api::BindingError::kInvalidFormat,
        .update_commit_failure = api::CommitFailure::kTransactionFailed,
        .delete_answer = api::DeleteAnswer::kNull,
    });
}

// Names no separate input type, and unlike the roles list it answers a delete with kRecord rather
// than kNull.
api::Handlers role_utama_handlers() {
    return api::make_handlers(api::Resource<store::RoleUtamaTables>{
        .module = "role_utama",
        .words = {"main role", "main roles",
                  "Main roles, the fixed top-level roles that seeding adds."},
        .filters = kRoleUtamaFilters,
        .update_binding_error = api::BindingError::kReaderText,
        .update_commit_failure = api::CommitFailure::kCommitText,
        .delete_answer = api::DeleteAnswer::kRecord,
    });
}

}  // namespace lw::accounts
