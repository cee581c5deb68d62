/*
 * Creates, looks up and deletes rows of login_auths, the records that keep a token's login alive.
 * Each login is identified by its user id together with a random UUID, and a missing row is
 * reported as kRecordNotFound, distinct from a database error. The coroutines do the work and pass
 * a request id on to the database layer. The blocking functions run the same coroutines through
 * run_blocking with an empty request id.
 */
#include "accounts/login_records.hpp"

#include <chrono>
#include <iterator>

#include "api/paging.hpp"
#include "config/settings.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"
#include "util/uuid.hpp"

namespace lw::accounts {

namespace {

using store::Value;

constexpr const char* kNoDatabase = "no database connection";
constexpr const char* kDeleteLogin =
    "DELETE FROM login_auths WHERE user_id = ? AND auth_uuid = ? AND id = ?";
constexpr const char* kDeleteLoginById = "DELETE FROM login_auths WHERE id = ?";

// Falls back to 0 when the setting is not an integer, which makes a new login's expiry equal to
// its creation time.
std::int64_t lifetime_seconds() {
    std::int64_t ttl = 0;
    return api::parse_integer(config::settings().jwt_time_to_live, ttl) ? ttl : 0;
}

Awaitable<Result<Auth>> co_insert_login(store::RequestDatabase on, std::uint64_t user_id) {
    Auth auth;
    auth.user_id = user_id;
    auth.auth_uuid = new_uuid_v4();
    // An absolute Unix time in seconds, despite the field's name: created at 1000 with a lifetime
    // of 3600, the record holds 4600.
    auth.expires_in = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      lifetime_seconds();
    if (Status s = co_await store::co_insert_record(on, auth); !s) co_return Error{s.error()};
    co_return auth;
}

// user_id and uuid are taken by value so that the coroutine owns them across its suspension.
// request_id is only a view, and its text must stay alive until the coroutine ends.
Awaitable<Result<Auth>> co_fetch(std::uint64_t user_id, std::string uuid,
                                 std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(kNoDatabase);
    const store::Sql select =
        store::table_query<Auth>()
            .where("user_id = ? AND auth_uuid = ?", {Value{user_id}, Value{uuid}})
            .limit(1)
            .select_sql(db->dialect());
    auto rows = co_await db->co_run(select, request_id);
    if (!rows) co_return Error{rows.error()};
    // No row gets its own error because refuse_unverified answers it with 401, while any other
    // text, including kNoDatabase, is answered as busy.
    if (rows->rows.empty()) co_return fail(kRecordNotFound);
    co_return store::read_record<Auth>(rows->rows.front());
}

Result<Auth> fetch(std::uint64_t user_id, const std::string& uuid) {
    return run_blocking(co_fetch(user_id, uuid, {}));
}

// The role as sign-in shows it: users.akses_level_id -> akses_level.role_id -> m_roles.
constexpr const char* kRoleJoins[] = {
    "LEFT JOIN users ON users.id = login_auths.user_id AND users.deleted_at IS NULL",
    "LEFT JOIN akses_level ON akses_level.id = users.akses_level_id",
    "LEFT JOIN m_roles ON m_roles.id = akses_level.role_id",
};

}  // namespace

Result<SignedInCaller> fetch_auth_with_role(const AuthDetails& details) {
    return run_blocking(co_fetch_auth_with_role(details, {}));
}

// Reads the login and the role name in one statement. The left joins keep the login row even when
// the user is soft-deleted or has no role, so such a caller is still found, only without a role
// name. `details` is a reference and must outlive the coroutine's use of it.
Awaitable<Result<SignedInCaller>> co_fetch_auth_with_role(const AuthDetails& details,
                                                          std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(kNoDatabase);
    store::Query query(store::Table<Auth>::name);
    query.select(store::column_list<Auth>() + ", m_roles.nama");
    for (const char* join : kRoleJoins) query.join(join);
    query
        .where("login_auths.user_id = ? AND login_auths.auth_uuid = ?",
               {Value{details.UserId}, Value{details.AuthUuid}})
        .limit(1);
    const store::Sql select = query.select_sql(db->dialect());
    auto rows = co_await db->co_run(select, request_id);
    if (!rows) co_return Error{rows.error()};
    if (rows->rows.empty()) co_return fail(kRecordNotFound);
    const auto& row = rows->rows.front();
    // The role is selected after the Auth columns, so its index equals the number of Auth fields:
    // with four fields at 0 to 3 it would be at 4. Adding a column before it in the select would
    // break this.
    constexpr std::size_t role_at = std::size(store::Table<Auth>::fields);
    std::optional<std::string> role;
    if (row.size() > role_at) role = row[role_at];
    co_return SignedInCaller{store::read_record<Auth>(row), std::move(role)};
}

Awaitable<Result<Auth>> co_create_auth(std::uint64_t user_id, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(kNoDatabase);
    store::RequestDatabase on{*db, request_id};
    // A new sign-in ends the user's earlier ones; a failed clean-up does not stop it.
    (void)co_await co_delete_user_logins(on, user_id);
    co_return co_await co_insert_login(on, user_id);
}

Result<Auth> CreateAuth(std::uint64_t user_id) {
    return run_blocking(co_create_auth(user_id, {}));
}

// Unlike co_create_auth, this leaves the user's other logins in place; ending the one being
// refreshed is up to the caller.
Awaitable<Result<Auth>> co_create_refresh_auth(std::uint64_t user_id, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(kNoDatabase);
    co_return co_await co_insert_login(store::RequestDatabase{*db, request_id}, user_id);
}

Result<Auth> CreateRefreshAuth(std::uint64_t user_id) {
    return run_blocking(co_create_refresh_auth(user_id, {}));
}

Result<Auth> FetchAuth(const AuthDetails& details) {
    return fetch(details.UserId, details.AuthUuid);
}

Awaitable<Result<Auth>> co_fetch_auth(const AuthDetails& details, std::string_view request_id) {
    // Not a coroutine itself: it hands back co_fetch's awaitable, which holds its own copies of
    // the id and UUID, so `details` need not outlive this call.
    return co_fetch(details.UserId, details.AuthUuid, request_id);
}

// Looks up the token's UUID under the given user_id and ignores details.UserId, so a login that
// belongs to a different user is not found.
Result<Auth> FetchAuthCustom(const AuthDetails& details, std::int64_t user_id) {
    return fetch(static_cast<std::uint64_t>(user_id), details.AuthUuid);
}

Result<Auth> FetchAuthCustomFind(const AuthDetails& details) {
    return FetchAuth(details);
}

// Reads the row first to learn its id, then deletes by user, UUID and id together. If two calls
// both find the row, the delete that affects one row succeeds and the other, affecting none,
// returns kRecordNotFound.
Awaitable<Status> co_delete_auth(const AuthDetails& details, std::string_view request_id) {
    auto found = co_await co_fetch_auth(details, request_id);
    if (!found) co_return Error{found.error()};
    store::Database* db = store::model();
    const store::Sql remove{kDeleteLogin,
                            {Value{details.UserId}, Value{details.AuthUuid}, Value{found->id}}};
    auto removed = co_await db->co_run(remove, request_id);
    if (!removed) co_return Error{removed.error()};
    // Another logout or refresh of the same token removed it first: only one of them may
    // count as having ended it.
    if (removed->affected == 0) co_return fail(kRecordNotFound);
    co_return Status{};
}

Status DeleteAuth(const AuthDetails& details) {
    return run_blocking(co_delete_auth(details, {}));
}

// Does not look at the affected count, so deleting an id that has no row succeeds, in contrast to
// co_delete_auth.
Awaitable<Status> co_delete_auth_by_id(std::uint64_t id, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(kNoDatabase);
    const store::Sql remove{kDeleteLoginById, {Value{id}}};
    auto removed = co_await db->co_run(remove, request_id);
    if (!removed) co_return Error{removed.error()};
    co_return Status{};
}

}  // namespace lw::accounts
