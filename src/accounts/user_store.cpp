/*
 * Finds, adds and updates rows of the users table. Most of the work is in coroutines that fetch
 * the database from store::model(), build a statement for its dialect, await it and turn the rows
 * into a record or an error; the plain forms beside them run the same coroutine to its end, with
 * an empty request id. The look-ups by e-mail or phone share co_find_user, which fixes what a
 * missing row means and which row wins. Text arguments are taken by reference or view, so a caller
 * must keep them alive until the awaited call ends.
 */
#include "accounts/user_store.hpp"

#include <charconv>

#include "api/messages.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"

namespace lw::accounts {

namespace api_msg = api::msg;
using store::Value;

// Built once from the field table of GetUser, so a column added there is selected without a change
// here. The text starts "users.id, users.email, ".
const std::string& user_columns() {
    static const std::string columns = [] {
        std::string out;
        for (const auto& f : store::Table<GetUser>::fields) {
            // This column stands last in the field table, so leaving it out does not shift the
            // position of any other.
            if (f.column == "deleted_at") continue;
            out += (out.empty() ? "users." : ", users.") + std::string(f.column);
        }
        return out;
    }();
    return columns;
}

namespace {

constexpr const char* kStoreResetCode =
    "UPDATE users SET verification_code_password = ?, verification_token_date_pass = ? "
    "WHERE email = ? AND deleted_at IS NULL";

// An optional sign, then digits, within the signed 64-bit range.
bool is_whole_int64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // A lone sign leaves no digits and is refused, as is text with spaces, dashes or a second
    // sign: "0812-3456" is not a whole number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // from_chars takes '-' but not '+'; the range check is all that is left to do.
    std::string_view signed_text = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto res = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Digits alone are not enough: 9223372036854775808, one past the largest signed value, fails
    // through `ec`, so normalize_identifier leaves it as it was.
    return res.ec == std::errc() && res.ptr == signed_text.data() + signed_text.size();
}

// A live user by `condition`, read into GetUser: the first row by `order`, then the lowest id,
// so the same identifier always finds the same account.
Awaitable<Result<GetUser>> co_find_user(std::string condition, std::vector<Value> values,
                                        std::string order, std::vector<Value> order_values,
                                        std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(api_msg::kReadFailed);
    store::Query query("users");
    query.select(user_columns())
        .where(std::move(condition), std::move(values))
        .where("users.deleted_at IS NULL")
        .order(order.empty() ? "users.id" : order + ", users.id", std::move(order_values))
        .limit(1);
    const store::Sql select = query.select_sql(db->dialect());
    auto rows = co_await db->co_run(select, request_id);
    // A failed statement and an empty result carry different messages, and that text is how a
    // caller tells them apart. The database's own error is not passed on.
    if (!rows) co_return fail(api_msg::kReadFailed);
    if (rows->rows.empty()) co_return fail(api_msg::kNotFound);
    co_return store::read_record<GetUser>(rows->rows.front());
}

}  // namespace

// "08123456789" and "628123456789" both become "+628123456789". Text already starting with "+62"
// matches neither prefix and is returned as it is, so normalising twice changes nothing more. An
// e-mail address fails the integer test and is kept.
std::string normalize_identifier(const std::string& identifier) {
    if (identifier.empty() || !is_whole_int64(identifier)) return identifier;
    if (identifier.front() == '0') return "+62" + identifier.substr(1);
    if (identifier.starts_with("62")) return "+62" + identifier.substr(2);
    return identifier;
}

// Runs the statement directly and blocks the calling thread. Since a missing user is not an error
// here, a caller must look at the record itself before relying on it.
Result<store::UserTables> GetUserById(std::uint64_t id) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kReadFailed);
    auto rows = db->run(store::table_query<store::UserTables>()
                            .where("users.id = ?", {Value{id}})
                            .limit(1)
                            .select_sql(db->dialect()));
    if (!rows) return fail(api_msg::kReadFailed);
    if (rows->rows.empty()) return store::UserTables{};
    return store::read_record<store::UserTables>(rows->rows.front());
}

Awaitable<Result<GetUser>> co_get_user_by_email_or_phone(const std::string& identifier,
                                                         std::string_view request_id) {
    std::string normalized = normalize_identifier(identifier);
    std::vector<Value> values{Value{normalized}, Value{normalized}};
    std::vector<Value> order_values{Value{normalized}};
    // `no_hp` is free text and may hold somebody else's address: an e-mail match wins.
    co_return co_await co_find_user("users.email = ? OR users.no_hp = ?", std::move(values),
                                    "CASE WHEN users.email = ? THEN 0 ELSE 1 END",
                                    std::move(order_values), request_id);
}

Result<GetUser> GetUserByEmailOrPhone(const std::string& identifier) {
    return run_blocking(co_get_user_by_email_or_phone(identifier, {}));
}

// Compares the e-mail alone and does not normalise it, so a phone number finds nothing through its
// `no_hp`. If several live rows share the address, the lowest id is taken.
Awaitable<Result<GetUser>> co_find_user_by_email(const std::string& email,
                                                 std::string_view request_id) {
    std::vector<Value> values{Value{email}};
    co_return co_await co_find_user("users.email = ?", std::move(values), {}, {}, request_id);
}

Result<GetUser> FindUserByEmail(const std::string& email) {
    return run_blocking(co_find_user_by_email(email, {}));
}

// Unlike co_find_user, it keeps "no such user" apart from failure: an empty optional is a
// successful answer, so a caller must test both the Result and the optional inside it.
Awaitable<Result<std::optional<store::UserTables>>> co_get_user_by_google_uid(
    const std::string& google_uid, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(api_msg::kReadFailed);
    const store::Sql select = store::table_query<store::UserTables>()
                                  .where("users.google_uid = ?", {Value{google_uid}})
                                  .order("users.id")
                                  .limit(1)
                                  .select_sql(db->dialect());
    auto rows = co_await db->co_run(select, request_id);
    if (!rows) co_return Error{rows.error()};
    if (rows->rows.empty()) co_return std::optional<store::UserTables>{};
    co_return std::optional(store::read_record<store::UserTables>(rows->rows.front()));
}

// Searches by the Google identifier, whatever the name suggests.
Result<std::optional<store::UserTables>> GetUserByOnlyEmailTempPass(const std::string& google_uid,
                                                                    const std::string&) {
    return run_blocking(co_get_user_by_google_uid(google_uid, {}));
}

// The record is taken by value because it is changed on the way: the caller's id is cleared, the
// insert works on this copy, and the copy is what comes back. The caller's own object does not get
// the new id.
Awaitable<Result<store::UserTables>> co_insert_user(store::UserTables user,
                                                    std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(api_msg::kCreateFailed);
    user.id = 0;  // the database assigns it
    // Ties the request id to the database, so the insert is logged under it.
    store::RequestDatabase on{*db, request_id};
    if (!co_await store::co_insert_record(on, user)) co_return fail(api_msg::kCreateFailed);
    co_return user;
}

Result<store::UserTables> InsertUser(store::UserTables user) {
    return run_blocking(co_insert_user(std::move(user), {}));
}

Awaitable<Status> co_update_token_reset_password(const std::string& email, const std::string& code,
                                                 std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(api_msg::kUpdateFailed);
    store::Transaction tx = co_await db->co_begin(request_id);
    // The values follow the placeholders of kStoreResetCode in order: code, time, e-mail. Changing
    // one without the other would write values into the wrong columns.
    const store::Sql store_code{kStoreResetCode, {Value{code}, Value{now()}, Value{email}}};
    auto updated = co_await tx.co_run(store_code);
    // `updated` is tested before `affected` is read, since a failed statement has no count. Zero
    // rows means no live user has this e-mail, which is treated as a failure as well.
    if (!updated || updated->affected == 0) {
        // Rolled back explicitly on both failures, because a destructor cannot await. `updated` is
        // a separate local, so its error can still be read afterwards.
        co_await tx.co_rollback();
        if (!updated) co_return Error{updated.error()};
        co_return fail(api_msg::kNotFound);
    }
    // The result of the commit is the result of the call, so success is reported only once the
    // code has been committed.
    co_return co_await tx.co_commit();
}

Status UpdateTokenResetPassword(const std::string& email, const std::string& code) {
    return run_blocking(co_update_token_reset_password(email, code, {}));
}

}  // namespace lw::accounts
