#include "accounts/users.hpp"

#include "accounts/access_levels.hpp"
#include "accounts/access_policy.hpp"
#include "accounts/login_records.hpp"
#include "accounts/passwords.hpp"

namespace lw::accounts {

using store::UserTables;
using store::Value;
namespace msg = api::msg;

namespace {

using api::FilterType;

constexpr const char* kEmailTaken = "SELECT id FROM users WHERE email = ? LIMIT 1";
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

const api::UploadStep<UserTables> kPhoto = {
    .file_part = "uphoto",
    .folder = [](const UserTables&) { return std::string("/user"); },
    .address = &UserTables::photo,
    .required = false,
};

// The level and then its role: the second read depends on the first, so this embed runs its
// own statements rather than giving them to the answer's batch.
api::Embed<UserTables> access_level_embed() {
    auto no_statements = [](store::Dialect, const std::vector<UserTables>&) {
        return std::vector<store::Sql>{};
    };
    auto values = [](api::EmbedResults, const std::vector<UserTables>& users) {
        api::EmbedValues out;
        for (const auto& user : users) {
            auto level = access_level_with_role(user.akses_level_id);
            if (!level) return Result<api::EmbedValues>(Error{level.error()});
            out.push_back(std::move(*level));
        }
        return Result<api::EmbedValues>(std::move(out));
    };
    return {"akses_level", api::Serves::kRead, no_statements, values,
            access_level_with_role_shape()};
}

Status prepare_update(const http::Context& ctx, InputUser& input) {
    // A user reaching their own record only by being its owner keeps their access level:
    // nobody grants themselves a role.
    if (ctx.values.contains(kOwnRecordOnly)) input.akses_level_id = 0;
    if (input.password.empty()) return {};
    auto hash = HashPassword(input.password);
    if (!hash) return Error{hash.error()};
    input.password = std::move(*hash);
    return {};
}

// Deleted users keep their address: the look-up spans every row.
Result<bool> email_taken(store::Database& db, const std::string& email) {
    auto rows = db.run({kEmailTaken, {Value{email}}});
    if (!rows) return fail(msg::kCreateFailed);
    return !rows->rows.empty();
}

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

store::AksesLevelTables first_access_level(const UserTables& user, const InputUser& input) {
    store::AksesLevelTables level;
    level.user_id = static_cast<std::int64_t>(user.id);
    level.created_by = level.user_id;
    level.role_id = input.role_id;
    level.tipe_akses = input.akses_type;
    return level;
}

// The user, its access level and the link between them: all or nothing.
void create_in(http::Context& ctx, store::Transaction& tx, UserTables user,
               const InputUser& input) {
    auto created = api::create_tx(tx, std::move(user));
    auto level = created ? api::create_tx(tx, first_access_level(*created, input))
                         : Result<store::AksesLevelTables>(Error{created.error()});
    Result<UserTables> outcome = Error{level ? msg::kCreateFailed : level.error()};
    if (level && tx.run({kLinkAccessLevel, {Value{level->id}, Value{created->id}}})) {
        created->akses_level_id = level->id;
        outcome = std::move(*created);
    }
    api::finish_write(ctx, tx, outcome, api::CommitFailure::kTransactionFailed,
                      [&](const UserTables& user) {
                          api::answer_reply(ctx, {msg::kCreated, false}, store::to_json(user));
                      });
}

Status end_logins(store::Transaction& tx, const UserTables& user) {
    if (!delete_user_logins(tx, user.id)) return fail(msg::kDeleteFailed);
    return {};
}

void create_user(http::Context& ctx, const std::optional<RegisteredAccess>& access) {
    InputUser input;
    std::optional<http::MultipartForm> form;
    if (Status bound = api::bind_keeping_form(input, ctx.request, form); !bound)
        return http::answer_error(ctx, bound.error());
    if (access) {
        input.role_id = access->role_id;
        input.akses_type = access->akses_type;
    }
    // About 50 ms of CPU, spent before a database connection is taken.
    auto hash = HashPassword(input.password);
    if (!hash) return http::answer_error(ctx, hash.error());
    store::Database* db = store::model();
    if (!db) return http::answer_error(ctx, msg::kCreateFailed);
    auto taken = email_taken(*db, input.email);
    if (!taken || *taken) return http::answer_error(ctx, msg::kCreateFailed);
    UserTables user = new_user(input, std::move(*hash));
    // Stored before BEGIN: no transaction waits on the storage back end. A body that is not
    // multipart carries no file.
    if (form) {
        if (Status stored = api::run_upload(kPhoto, ctx.request, form, user); !stored)
            return http::answer_error(ctx, stored.error());
    }
    auto tx = db->begin();
    api::within_transaction(ctx, tx, [&] { create_in(ctx, tx, std::move(user), input); });
}

// What new_user keeps of the body, with the photo's file part.
api::OperationShape creation_shape(std::string_view description, std::string_view id) {
    return {.body = api::without_fields(api::record_shape<InputUser>("users_create"),
                                        {"photo", "akses_level_id"}),
            .file_part = kPhoto.file_part,
            .answer = api::record_shape<UserTables>("users"),
            .description = description,
            .operation_id = id};
}

}  // namespace

const api::OperationShape kCreateUserShape = creation_shape(
    "The user and its first access level (role_id, akses_type); the photo is the multipart "
    "part uphoto.",
    {});
const api::OperationShape kRegisterShape = creation_shape(
    "Open registration: as CreateUser. Under an access policy role_id and akses_type are "
    "ignored and the policy's register_role and register_access_type are given.",
    "CreateUserByRegistration");

void CreateUser(http::Context& ctx) {
    create_user(ctx, std::nullopt);
}

http::Handler register_user(RegisteredAccess access) {
    return [access](http::Context& ctx) { create_user(ctx, access); };
}

api::Handlers user_handlers() {
    auto handlers = api::make_handlers(api::Resource<UserTables, InputUser>{
        .module = "users",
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
    handlers.create = api::DescribedOperation{CreateUser, &kCreateUserShape};
    return handlers;
}

}  // namespace lw::accounts
