#pragma once
// Login records (`login_auths`): one per sign-in, deleted at logout to revoke its token.
#include <optional>
#include <string>

#include "accounts/tokens.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace lw::accounts {

using Auth = store::AuthTables;

inline constexpr const char* kRecordNotFound = "record not found";

inline constexpr const char* kDeleteUserLogins = "DELETE FROM login_auths WHERE user_id = ?";

// Ends every sign-in of the user, on the database or inside a transaction (`runner`: anything
// that awaits statements).
template <class Runner>
Awaitable<Status> co_delete_user_logins(Runner& runner, std::uint64_t user_id) {
    const store::Sql remove{kDeleteUserLogins, {store::Value{user_id}}};
    auto removed = co_await runner.co_run(remove);
    if (!removed) co_return Error{removed.error()};
    co_return Status{};
}

template <class Runner>
Status delete_user_logins(Runner& runner, std::uint64_t user_id) {
    return run_blocking(co_delete_user_logins(runner, user_id));
}

// Removes the user's other login records first, then adds a new one. The awaited forms of
// this file log their statements under `request_id`.
Awaitable<Result<Auth>> co_create_auth(std::uint64_t user_id, std::string_view request_id);
Result<Auth> CreateAuth(std::uint64_t user_id);
// Adds a login record and keeps the user's others.
Awaitable<Result<Auth>> co_create_refresh_auth(std::uint64_t user_id, std::string_view request_id);
Result<Auth> CreateRefreshAuth(std::uint64_t user_id);
Result<Auth> FetchAuth(const AuthDetails& details);
// The same awaited; the statement log names `request_id`.
Awaitable<Result<Auth>> co_fetch_auth(const AuthDetails& details, std::string_view request_id);

// A login record with the name of its user's role (none without an access level or role).
struct SignedInCaller {
    Auth auth;
    std::optional<std::string> role;
};
// FetchAuth and the role in the same one statement, for the access policy's guard.
Result<SignedInCaller> fetch_auth_with_role(const AuthDetails& details);
Awaitable<Result<SignedInCaller>> co_fetch_auth_with_role(const AuthDetails& details,
                                                          std::string_view request_id);
Result<Auth> FetchAuthCustom(const AuthDetails& details, std::int64_t user_id);
Result<Auth> FetchAuthCustomFind(const AuthDetails& details);
// Fails with kRecordNotFound when the record is gone, also when a concurrent call removed it
// between the look-up and the delete.
Awaitable<Status> co_delete_auth(const AuthDetails& details, std::string_view request_id);
Status DeleteAuth(const AuthDetails& details);
// Removes one login record by its row id.
Awaitable<Status> co_delete_auth_by_id(std::uint64_t id, std::string_view request_id);

}  // namespace lw::accounts
