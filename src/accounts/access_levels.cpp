/*
 * Serves akses_level rows and reads them together with their role. levels_with_roles_statements
 * puts the level statements first and the role statements after them, and levels_with_roles cuts
 * the results in half at that same point, so the two functions must change together.
 * co_access_level_with_role runs this pair for a single id. The role embed is defined once and
 * shared by the joined read, its declared shape and the resource handlers, so the three agree on
 * its key.
 */
#include "accounts/access_levels.hpp"

#include "accounts/tokens.hpp"

namespace lw::accounts {

using store::AksesLevelTables;

namespace {

using api::FilterType;

// Every condition has one '?' that takes the integer from the request. `search` is no text search:
// it matches user_id exactly.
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
    // On failure the row is left as it was and the error becomes the result of the hook.
    auto caller = GetUserIdByJWT(request);
    if (!caller) return Error{caller.error()};
    row.created_by = *caller;
    return {};
}

}  // namespace

std::vector<store::Sql> levels_with_roles_statements(store::Dialect dialect,
                                                     const std::vector<std::int64_t>& ids) {
    // The level statements have to stay in front, because levels_with_roles takes the first half
    // of the results for levels.
    auto statements = api::record_statements<AksesLevelTables>("akses_level.id", ids, dialect);
    // The roles are found through the levels, so this statement needs no level read first.
    auto roles = store::table_query<store::RolesTables>();
    // The join is what lets the roles be selected by akses_level.id, the same ids and batches as
    // the level statements. A level whose role_id matches no m_roles row adds nothing to the
    // result.
    roles.join("JOIN akses_level ON akses_level.role_id = m_roles.id").order("m_roles.id");
    auto role_statements = api::batch_statements(roles, "akses_level.id", ids, dialect);
    std::move(role_statements.begin(), role_statements.end(), std::back_inserter(statements));
    return statements;
}

// With ids filling two batches there are four results: 0 and 1 hold levels, 2 and 3 hold roles. An
// odd number would put the cut in the wrong place, so each batch must bring exactly one statement
// of each kind.
Result<api::EmbedValues> levels_with_roles(api::EmbedResults results,
                                           const std::vector<std::int64_t>& ids) {
    // As many role statements as level statements: one per batch of the same ids.
    const std::size_t level_statements = results.size() / 2;
    // Rows need not arrive in the order of `ids`, so they are gathered by id first and lined up in
    // the loop below. An id given twice is served twice from its one entry.
    std::unordered_map<std::int64_t, AksesLevelTables> found;
    Status read = api::each_row(results.first(level_statements), [&](const auto& cells) {
        auto level = store::read_record<AksesLevelTables>(cells);
        found.emplace(level.id, level);
    });
    if (!read) return fail(api::msg::kReadFailed);
    std::vector<AksesLevelTables> levels;
    levels.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto it = found.find(id);
        // One missing id fails the whole call. Skipping it would shift the later objects against
        // `ids`, which callers match by position.
        if (it == found.end()) return fail(api::msg::kNotFound);
        levels.push_back(it->second);
    }
    const auto role = role_embed();
    // The role values are asked for in the order of `levels`, so (*roles)[i] belongs to levels[i]
    // in the loop below.
    auto roles = role.values(results.subspan(level_statements), levels);
    if (!roles) return Error{roles.error()};
    const std::vector<std::string_view> keys{role.key};
    api::EmbedValues out;
    out.reserve(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Each level is written as a page of its own: one key, one list of values for that key,
        // one row. That gives a separate JSON object per id instead of one text for all of them.
        const std::vector<api::EmbedValues> values{{std::move((*roles)[i])}};
        const std::vector<AksesLevelTables> level{levels[i]};
        out.push_back(api::rows_with_embeds_json(keys, values, level, false));
    }
    return out;
}

Awaitable<Result<std::string>> co_access_level_with_role(std::int64_t access_level_id,
                                                         std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(api::msg::kReadFailed);
    const std::vector<std::int64_t> ids{access_level_id};
    const auto statements = levels_with_roles_statements(db->dialect(), ids);
    std::vector<Result<store::QueryResult>> results;
    // `statements` and `ids` are locals of the coroutine, so they stay alive while it is suspended
    // here.
    if (!statements.empty()) results = co_await db->co_run_together(statements, request_id);
    auto levels = levels_with_roles(results, ids);
    if (!levels) co_return Error{levels.error()};
    // front() has an element here: success means one object per id, and `ids` holds exactly one.
    co_return std::move(levels->front());
}

// Describes by hand what levels_with_roles writes, the level's own fields plus the role under the
// embed's key. An embed added there has to be added here as well.
api::EmbedShape access_level_with_role_shape() {
    auto level = api::record_shape<AksesLevelTables>("akses_level");
    const auto role = role_embed();
    level.embeds.push_back({role.key, api::Serves::kBoth, role.shape});
    return {api::EmbedKind::kRecord, std::make_shared<const api::RecordShape>(std::move(level)),
            false};
}

api::Handlers access_level_handlers() {
    // The two embeds treat a missing record differently: the user is declared with kZeroRecord,
    // the role with kFailWhenMissing. Only creation has a hook that sets created_by; none is set
    // for updates.
    return api::make_handlers(api::Resource<AksesLevelTables>{
        .module = "akses_level",
        .words = {"access level", "access levels", "Which role a user has, and the access type."},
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
