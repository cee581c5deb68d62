#include "accounts/access_levels.hpp"

#include "accounts/tokens.hpp"

namespace lw::accounts {

using store::AksesLevelTables;

namespace {

using api::FilterType;

constexpr api::Filter kFilters[] = {
    {.key = "search", .condition = "akses_level.user_id = ?", .type = FilterType::kInteger},
    {.key = "akses_level_id", .condition = "akses_level.id = ?", .type = FilterType::kInteger},
    {.key = "role_id", .condition = "akses_level.role_id = ?", .type = FilterType::kInteger},
    {.key = "tipe_akses", .condition = "akses_level.tipe_akses = ?", .type = FilterType::kInteger},
};

api::Embed<AksesLevelTables> role_embed() {
    return api::one<store::RolesTables>("role", &AksesLevelTables::role_id, api::kFailWhenMissing,
                                        api::kFailRequest, api::Serves::kRead);
}

// The granter is the caller, whatever the body says.
Status granted_by_caller(const http::Request& request, AksesLevelTables& row) {
    auto caller = GetUserIdByJWT(request);
    if (!caller) return Error{caller.error()};
    row.created_by = *caller;
    return {};
}

}  // namespace

Result<std::string> access_level_with_role(std::int64_t access_level_id) {
    auto level = api::get_by_id<AksesLevelTables>(access_level_id);
    if (!level) return Error{level.error()};
    return api::rows_json({role_embed()}, api::Serves::kRead, std::vector{*level}, false);
}

api::EmbedShape access_level_with_role_shape() {
    auto level = api::record_shape<AksesLevelTables>("akses_level");
    const auto role = role_embed();
    level.embeds.push_back({role.key, api::Serves::kBoth, role.shape});
    return {api::EmbedKind::kRecord, std::make_shared<const api::RecordShape>(std::move(level)),
            false};
}

api::Handlers access_level_handlers() {
    return api::make_handlers(api::Resource<AksesLevelTables>{
        .module = "akses_level",
        .filters = kFilters,
        .create_binding_error = api::BindingError::kInvalidFormat,
        .update_binding_error = api::BindingError::kInvalidFormat,
        .update_commit_failure = api::CommitFailure::kTransactionFailed,
        .delete_answer = api::DeleteAnswer::kNull,
        .embeds = {api::one<store::UserTables>("user", &AksesLevelTables::user_id, api::kZeroRecord,
                                               api::kFailRequest, api::Serves::kRead),
                   role_embed()},
        .create_reply = {api::msg::kRead, true},
        .update_reply = {api::msg::kRead, true},
        // `data` stays null although the answer says paginated.
        .delete_reply = {api::msg::kDeleted, true},
        .before_create = granted_by_caller,
    });
}

}  // namespace lw::accounts
