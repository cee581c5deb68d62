#pragma once
// Users: the guarded resource and the open registration, which share one create handler.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::accounts {

// The body of creation and update. `role_id` and `akses_type` only feed the new user's
// access level: they are never written to the user row.
struct InputUser {
    std::string email;
    std::string password;
    std::string nama;
    std::string no_hp;
    std::string alamat;
    std::string photo;
    std::int64_t akses_level_id = 0;
    std::int64_t role_id = 0;
    std::int64_t akses_type = 0;
};

api::Handlers user_handlers();

// The user with an access level of `role_id`, in one transaction; the photo (multipart
// part `uphoto`) is stored before it opens.
Awaitable<void> CreateUser(http::Context& ctx);
// Its body and answer, for POST /api/v1/users/ and for the open registration.
extern const api::OperationShape kCreateUserShape;
extern const api::OperationShape kRegisterShape;

// The access level an open registration gets under an access policy.
struct RegisteredAccess {
    std::int64_t role_id = 0;
    std::int64_t akses_type = 0;
};
// The open registration: CreateUser throttled per client address, with `access` (under an
// access policy) in place of the body's `role_id` and `akses_type`.
http::Handler register_user(std::optional<RegisteredAccess> access);
// `user` with its first access level of `access`, in one transaction (an account made by
// Google sign-in under an access policy).
Awaitable<Result<store::UserTables>> co_create_with_access(store::UserTables user,
                                                           RegisteredAccess access,
                                                           std::string_view request_id);

}  // namespace lw::accounts

namespace lw::store {

template <>
struct Table<accounts::InputUser> {
    using R = accounts::InputUser;
    static constexpr std::string_view name = "users";
    static constexpr Field<R> fields[] = {
        {"email", ColumnType::kStr, &R::email, kOneLine},
        {"password", ColumnType::kText, &R::password},
        {"nama", ColumnType::kStr, &R::nama},
        {"no_hp", ColumnType::kStr, &R::no_hp},
        {"alamat", ColumnType::kText, &R::alamat},
        {"photo", ColumnType::kText, &R::photo},
        {"akses_level_id", ColumnType::kInt, &R::akses_level_id},
        {"role_id", ColumnType::kInt, &R::role_id, kNotWritten},
        {"akses_type", ColumnType::kInt, &R::akses_type, kNotWritten},
    };
};

}  // namespace lw::store
