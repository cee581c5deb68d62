#pragma once
// Finding and adding users outside the user endpoints: the sign-ins, password reset and the
// records that embed a user. Soft-deleted rows are never read.
#include <optional>
#include <string>

#include "store/tables.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace lw::accounts {

// The look-up form of a user row: `google_uid` is text (a null column reads as empty) and
// follows `akses_level_id`; `deleted_at` is never selected.
struct GetUser {
    std::uint64_t id = 0;
    std::string email;
    std::int64_t email_verified = 0;
    std::string alamat;
    std::string verification_code_email;
    std::string verification_code_password;
    std::optional<Instant> verification_token_date_pass;
    std::string password;
    std::string nama;
    std::string no_hp;
    std::string photo;
    std::int64_t akses_level_id = 0;
    std::string google_uid;
    std::string token_c2_s;
    std::string token_s2_s;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
    std::optional<Instant> deleted_at;
};

// The columns the look-ups select, in GetUser order (all but `deleted_at`).
const std::string& user_columns();

// Numbers of Indonesia are stored as "+62" and the national number: a leading 0 or 62 of a
// text that is wholly a 64-bit integer becomes "+62". Anything else is kept.
std::string normalize_identifier(const std::string& identifier);

// No live row gives the empty record and no error.
Result<store::UserTables> GetUserById(std::uint64_t id);
// The awaited forms below log their statements under `request_id`.
// By e-mail or (normalised) phone number.
Awaitable<Result<GetUser>> co_get_user_by_email_or_phone(const std::string& identifier,
                                                         std::string_view request_id);
Result<GetUser> GetUserByEmailOrPhone(const std::string& identifier);
Awaitable<Result<GetUser>> co_find_user_by_email(const std::string& email,
                                                 std::string_view request_id);
Result<GetUser> FindUserByEmail(const std::string& email);
// By Google account identifier; no live row gives nothing and no error, and a failure
// gives the database's own text. The second text is not used.
Awaitable<Result<std::optional<store::UserTables>>> co_get_user_by_google_uid(
    const std::string& google_uid, std::string_view request_id);
Result<std::optional<store::UserTables>> GetUserByOnlyEmailTempPass(const std::string& google_uid,
                                                                    const std::string& unused);
// Outside any transaction; the record comes back with its id and database defaults.
Awaitable<Result<store::UserTables>> co_insert_user(store::UserTables user,
                                                    std::string_view request_id);
Result<store::UserTables> InsertUser(store::UserTables user);
// Stores a password-reset code and the time of the request in the live rows of `email`, in
// a transaction of its own. No such row gives "Data tidak ditemukan"; a failed statement or
// commit gives the database's own text.
Awaitable<Status> co_update_token_reset_password(const std::string& email, const std::string& code,
                                                 std::string_view request_id);
Status UpdateTokenResetPassword(const std::string& email, const std::string& code);

}  // namespace lw::accounts

namespace lw::store {

template <>
struct Table<accounts::GetUser> {
    using R = accounts::GetUser;
    static constexpr std::string_view name = "users";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kUKey, &R::id},
        {"email", ColumnType::kStr, &R::email},
        {"email_verified", ColumnType::kInt, &R::email_verified},
        {"alamat", ColumnType::kText, &R::alamat},
        {"verification_code_email", ColumnType::kStr, &R::verification_code_email},
        {"verification_code_password", ColumnType::kStr, &R::verification_code_password, kNoJson},
        {"verification_token_date_pass", ColumnType::kTime, &R::verification_token_date_pass},
        {"password", ColumnType::kText, &R::password, kNoJson},
        {"nama", ColumnType::kStr, &R::nama},
        {"no_hp", ColumnType::kStr, &R::no_hp},
        {"photo", ColumnType::kText, &R::photo},
        {"akses_level_id", ColumnType::kInt, &R::akses_level_id},
        {"google_uid", ColumnType::kText, &R::google_uid},
        {"token_c2_s", ColumnType::kText, &R::token_c2_s},
        {"token_s2_s", ColumnType::kText, &R::token_s2_s},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
        {"deleted_at", ColumnType::kTime, &R::deleted_at},
    };
};

}  // namespace lw::store
