/*
 * Builds the user resource's handlers and the ways an account is made: the plain create, the open
 * registration, and a creation from a row that is already filled. All of them end in co_create_in,
 * which inserts the user, inserts its first access level and links the two on one transaction. The
 * request-driven ones share create_user, whose steps run from refusal and slow work to database
 * writes: bind, throttle, hash, look up the address, store the photo, then open the transaction.
 * Updates and deletes go through the shared resource frame, with hooks from here.
 */
#include "accounts/users.hpp"

#include "accounts/access_levels.hpp"
#include "accounts/access_policy.hpp"
#include "accounts/attempt_throttle.hpp"
#include "accounts/login_records.hpp"
#include "accounts/passwords.hpp"

namespace lw::accounts {

using store::UserTables;
using store::Value;
namespace msg = api::msg;

namespace {

using api::FilterType;

constexpr const char* kEmailTaken = "SELECT id FROM users WHERE email = ? LIMIT 1";
// Needed as a third statement because the two rows point at each other: the level holds the user's
// id, and the level's own id exists only after its insert.
constexpr const char* kLinkAccessLevel = "UPDATE users SET akses_level_id = ? WHERE id = ?";

// `%` and `_` in the search text stay wildcards.
constexpr api::Filter kFilters[] = {
    {.key = "search", .condition = "LOWER(users.nama) LIKE LOWER(?)", .type = FilterType::kPrefix},
    {.key = "role_id",
     .condition = "users.akses_level_id IN (SELECT id FROM akses_level WHERE role_id = ?)",
     .type = FilterType::kInteger},
    {.key = "tipe_akses",
     .condition = "users.akses_level_id IN (SELECT id FROM akses_level WHERE tipe_akses = ?)",
     .type = FilterType::kInteger},
};

// create_user runs this step on the row before its insert, so the photo's address is written with
// the row and needs no later update.
const api::UploadStep<UserTables> kPhoto = {
    .file_part = "uphoto",
    .folder = [](const UserTables&) { return std::string("/user"); },
    .address = &UserTables::photo,
    .required = false,
};

// The level with its role. Both statements need only the users' level ids, so they go to the
// database with the answer's other embeds.
api::Embed<UserTables> access_level_embed() {
    // Both lambdas derive the ids from the same users by the same call, so the results read by
    // `values` match the statements made here. Change the two together.
    auto statements = [](store::Dialect dialect, const std::vector<UserTables>& users) {
        return levels_with_roles_statements(dialect,
                                            api::link_ids(users, &UserTables::akses_level_id));
    };
    auto values = [](api::EmbedResults results, const std::vector<UserTables>& users) {
        return levels_with_roles(results, api::link_ids(users, &UserTables::akses_level_id));
    };
    return {"akses_level", api::Serves::kRead, statements, values, access_level_with_role_shape()};
}

// Works on the bound body in place, before the update is written. A zero level id counts as not
// sent, so the column keeps its value.
Status prepare_update(const http::Context& ctx, InputUser& input) {
    // A user reaching their own record only by being its owner keeps their access level:
    // nobody grants themselves a role.
    if (ctx.values.contains(kOwnRecordOnly)) input.akses_level_id = 0;
    // An absent password must not reach HashPassword: the hash of an empty text is itself
    // non-empty and would replace the stored one.
    if (input.password.empty()) return {};
    auto hash = HashPassword(input.password);
    if (!hash) return Error{hash.error()};
    input.password = std::move(*hash);
    return {};
}

// Deleted users keep their address: the look-up spans every row.
Awaitable<Result<bool>> co_email_taken(store::Database& db, const std::string& email,
                                       std::string_view request_id) {
    const store::Sql look_up{kEmailTaken, {Value{email}}};
    auto rows = co_await db.co_run(look_up, request_id);
    // A failed look-up is an error, not "free": create_user goes on only after a successful
    // look-up that found no row.
    if (!rows) co_return fail(msg::kCreateFailed);
    co_return !rows->rows.empty();
}

// The body's plain password, `photo` and `akses_level_id` are not copied: the hash comes as its
// own argument, the photo from the upload, and the level from the link made after the insert.
UserTables new_user(const InputUser& input, std::string hash) {
    UserTables user;
    user.email = input.email;
    user.password = std::move(hash);
    user.nama = input.nama;
    user.no_hp = input.no_hp;
    user.alamat = input.alamat;
    api::prepare_created(user);
    return user;
}

// `user` must already be inserted, since its id is used twice: user 7 gets a level with user_id 7
// and created_by 7, whoever made the account.
store::AksesLevelTables first_access_level(const UserTables& user, RegisteredAccess access) {
    store::AksesLevelTables level;
    level.user_id = static_cast<std::int64_t>(user.id);
    level.created_by = level.user_id;
    level.role_id = access.role_id;
    level.tipe_akses = access.akses_type;
    return level;
}

// The user, its access level and the link between them: all or nothing.
Awaitable<Result<UserTables>> co_create_in(store::Transaction& tx, UserTables user,
                                           RegisteredAccess access) {
    // The user goes first because the level needs its id. An early return leaves the transaction
    // open: ending it is the caller's part.
    auto created = co_await api::co_create_tx(tx, std::move(user));
    if (!created) co_return Error{created.error()};
    const store::AksesLevelTables first = first_access_level(*created, access);
    auto level = co_await api::co_create_tx(tx, first);
    if (!level) co_return Error{level.error()};
    const store::Sql link{kLinkAccessLevel, {Value{level->id}, Value{created->id}}};
    auto linked = co_await tx.co_run(link);
    if (!linked) co_return fail(msg::kCreateFailed);
    // The UPDATE changed just the stored row, so the copy in memory is set too. With user 7 and
    // level 12 the link binds 12, then 7, and the returned row carries 12.
    created->akses_level_id = level->id;
    co_return std::move(*created);
}

// Works on the deletion's own transaction, so its changes are kept or undone together with the
// user's.
Status end_logins(store::Transaction& tx, const UserTables& user) {
    if (!delete_user_logins(tx, user.id)) return fail(msg::kDeleteFailed);
    return {};
}

// Who is making the account: a signed-in caller, or anyone through the open registration
// (throttled per address, and given the policy's access when there is one).
struct Maker {
    bool open_registration = false;
    std::optional<RegisteredAccess> access;
};

// `maker` is taken by value because the coroutine can outlive its caller's temporaries; `ctx` is a
// reference and must live until the end. Every refusal is answered before the coroutine returns.
Awaitable<void> create_user(http::Context& ctx, Maker maker) {
    http::forbid_storing(ctx);
    InputUser input;
    std::optional<http::MultipartForm> form;
    if (Status bound = api::bind_keeping_form(input, ctx.request, form); !bound)
        co_return http::answer_error(ctx, bound.error());
    // Must follow the binding, so that the policy wins: a body with role_id 1 under a policy role
    // of 3 gives 3.
    if (maker.access) {
        input.role_id = maker.access->role_id;
        input.akses_type = maker.access->akses_type;
    }
    // Every account made counts, made or refused after the hash; a busy pool gives it back.
    std::optional<HeldAttempt> attempt;
    // The attempt is held before the hash, so parallel requests from one address are counted
    // before they cost CPU. try_hold gives a wait when it refuses; otherwise `attempt` owns the
    // hold and gives it back if destroyed before `spent`.
    if (maker.open_registration) {
        const std::string& address = ctx.request.remote_address;
        if (auto wait = registration_throttle().try_hold(address))
            co_return answer_too_many(ctx, *wait);
        attempt.emplace(registration_throttle(), address);
    }
    // About 50 ms of CPU on the hashing pool's shared half, spent before a database
    // connection is taken.
    Result<std::string> hash = fail(msg::kCreateFailed);
    // The step reports success even when hashing fails: the failure travels in `hash` and is
    // answered after the attempt is counted.
    std::function<Status()> hashing = [&] {
        hash = HashPassword(input.password);
        return Status{};
    };
    // This tests the optional, not the Status in it. Nothing back means the step did not run and
    // the busy answer is already given, so no second one is made.
    if (!co_await api::co_blocking_step(ctx, std::move(hashing), http::Work::kCpuShared)) co_return;
    if (attempt) attempt->spent();
    if (!hash) co_return http::answer_error(ctx, hash.error());
    store::Database* db = store::model();
    if (!db) co_return http::answer_error(ctx, msg::kCreateFailed);
    auto taken = co_await co_email_taken(*db, input.email, ctx.request.id);
    // A failed look-up and a taken address share one text, so the reply does not say that the
    // address is registered.
    if (!taken || *taken) co_return http::answer_error(ctx, msg::kCreateFailed);
    UserTables user = new_user(input, std::move(*hash));
    // Stored before BEGIN: no transaction waits on the storage back end. A body that is not
    // multipart carries no file.
    if (form) {
        std::function<Status()> upload = [&] {
            return api::run_upload(kPhoto, ctx.request, form, user);
        };
        auto stored = co_await api::co_blocking_step(ctx, std::move(upload), http::Work::kOutgoing);
        // Two layers: an empty `stored` was already answered as busy, while a failed Status inside
        // it means the upload ran and was refused, which is answered here.
        if (!stored) co_return;
        if (!*stored) co_return http::answer_error(ctx, stored->error());
    }
    auto tx = co_await db->co_begin(ctx.request.id);
    // Captures this coroutine's locals by reference, which holds because it is awaited below
    // before they go. It moves `user` out, so it can run only once.
    std::function<Awaitable<void>()> body = [&]() -> Awaitable<void> {
        auto created = co_await co_create_in(
            tx, std::move(user), {.role_id = input.role_id, .akses_type = input.akses_type});
        std::function<void(const UserTables&)> answer = [&](const UserTables& row) {
            api::answer_reply(ctx, {msg::kCreated, false}, store::to_json(row));
        };
        co_await api::co_finish_write(ctx, tx, created, api::CommitFailure::kTransactionFailed,
                                      answer);
    };
    co_await api::co_within_transaction(ctx, tx, std::move(body));
}

// What new_user keeps of the body, with the photo's file part.
api::OperationShape creation_shape(std::string_view description, std::string_view id,
                                   std::string_view summary, bool throttled) {
    // InputUser also serves updates, so the fields that creation ignores are taken out of the
    // documented body.
    return {.body = api::without_fields(api::record_shape<InputUser>("users_create"),
                                        {"photo", "akses_level_id"}),
            .file_part = kPhoto.file_part,
            .answer = api::record_shape<UserTables>("users"),
            .description = description,
            .operation_id = id,
            .summary = summary,
            .errors = {api::msg::kCreateFailed},
            .throttled = throttled};
}

}  // namespace

// Built from kPhoto, which must stay above it: objects in one source file are initialised from top
// to bottom.
const api::OperationShape kCreateUserShape = creation_shape(
    "The user and its first access level (role_id, akses_type); the photo is the multipart "
    "part uphoto.",
    {}, "Create a user", false);
const api::OperationShape kRegisterShape = creation_shape(
    "Open registration: as CreateUser. Under an access policy role_id and akses_type are "
    "ignored and the policy's register_role and register_access_type are given.",
    "CreateUserByRegistration", "Register an account", true);

// Inserts the row as given: no hashing, no address look-up and no throttle. `request_id` is a
// view, so its text must outlive the await.
Awaitable<Result<UserTables>> co_create_with_access(UserTables user, RegisteredAccess access,
                                                    std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(msg::kCreateFailed);
    auto tx = co_await db->co_begin(request_id);
    auto created = co_await co_create_in(tx, std::move(user), access);
    if (!created) {
        // co_create_in leaves the transaction open on failure, so it is rolled back here, and its
        // error text is replaced by the general one.
        co_await tx.co_rollback();
        co_return fail(msg::kCreateFailed);
    }
    if (!co_await tx.co_commit()) co_return fail(msg::kCreateFailed);
    co_return created;
}

Awaitable<void> CreateUser(http::Context& ctx) {
    // The default Maker: no throttle, and the access level comes from the body.
    return create_user(ctx, {});
}

http::Handler register_user(std::optional<RegisteredAccess> access) {
    // `access` is captured by copy because the handler outlives this call. The lambda is no
    // coroutine itself: it copies the value into the Maker that create_user keeps.
    return http::AwaitingStep{[access](http::Context& ctx) {
        return create_user(ctx, {.open_registration = true, .access = access});
    }};
}

api::Handlers user_handlers() {
    auto handlers = api::make_handlers(api::Resource<UserTables, InputUser>{
        .module = "users",
        .words = {"user", "users",
                  "Accounts: e-mail or mobile number, password, profile, and the access level that "
                  "gives the role."},
        .filters = kFilters,
        .update_order = api::UpdateOrder::kBodyFirst,
        .update_commit_failure = api::CommitFailure::kTransactionFailed,
        .delete_answer = api::DeleteAnswer::kNull,
        .delete_transaction = api::DeleteTransaction::kWrapped,
        .embeds = {access_level_embed()},
        .update_reply = {msg::kCreated, false},
        .before_update = prepare_update,
        .empty_update = api::EmptyUpdate::kRowUnchanged,
        .on_delete = end_logins,
    });
    // Replaces the create that make_handlers supplied, since a new user also needs the hash, the
    // photo and the access level. The shape is passed by address, so it must outlive the handlers.
    handlers.create = api::DescribedOperation{http::AwaitingStep{CreateUser}, &kCreateUserShape};
    return handlers;
}

}  // namespace lw::accounts
