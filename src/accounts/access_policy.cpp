/*
 * Loads the access policy from a JSON file and answers from memory whether a role may call a
 * route. load_access_policy reads the text, has parse check its form and route names, and then has
 * resolve_roles match the role names with m_roles; a policy comes back only if every step
 * succeeds. Until resolve_roles has run, the registration role is known by name only and its id is
 * 0. After that, decide needs no database. Errors travel up as short texts, and the path is put in
 * front at the end.
 */
#include "accounts/access_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace lw::accounts {

namespace {

using nlohmann::json;

// Free text for the reader of the file; JSON has no comments.
constexpr std::string_view kComment = "comment";
// resolve_roles reads the columns by position, id first and nama second, so their order here
// matters.
constexpr const char* kRoleNames = "SELECT id, nama FROM m_roles ORDER BY id";

// Quotes a name for an error message. Line breaks and quotes inside it come out escaped, which
// keeps the message on one line. dump() throws on invalid UTF-8, but the names passed here come
// from an already parsed document, where the parser has checked that.
std::string json_text(std::string_view text) {
    return json(std::string(text)).dump();
}

Result<std::set<std::string, std::less<>>> route_set(const std::string& role, const json& list,
                                                     std::span<const std::string> route_names) {
    if (!list.is_array()) return fail("role " + json_text(role) + ": not a list of route names");
    // An empty list is accepted and gives a role without routes of its own. A name listed twice is
    // kept once.
    std::set<std::string, std::less<>> out;
    for (const auto& item : list) {
        if (!item.is_string())
            return fail("role " + json_text(role) + ": a route name is not a text");
        const auto& name = item.get_ref<const std::string&>();
        // "*" is taken without a look at route_names, as it is not the name of a route.
        bool known = name == kEveryRoute ||
                     std::find(route_names.begin(), route_names.end(), name) != route_names.end();
        if (!known)
            return fail("unknown route " + json_text(name) + " (role " + json_text(role) + ")");
        out.insert(name);
    }
    return out;
}

}  // namespace

Result<AccessPolicy> AccessPolicy::parse(std::string_view text,
                                         std::span<const std::string> route_names) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        return fail(std::string("not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) return fail("not a JSON object");
    AccessPolicy policy;
    bool has_roles = false, has_register_role = false, has_access_type = false;
    // Members may come in any order, so presence is noted in flags and checked after the loop. An
    // unknown member is an error, which means that a misspelt key stops the load and is not
    // silently ignored.
    for (auto member = doc.begin(); member != doc.end(); ++member) {
        const std::string& key = member.key();
        const json& value = member.value();
        if (key == kComment) continue;
        if (key == "roles") {
            if (!value.is_object()) return fail("roles is not an object");
            for (auto entry = value.begin(); entry != value.end(); ++entry) {
                const std::string& role = entry.key();
                // The comment key is skipped among the roles too, so a role with the name
                // "comment" cannot be given routes.
                if (role == kComment) continue;
                auto routes = route_set(role, entry.value(), route_names);
                if (!routes) return Error{routes.error()};
                policy.routes_by_role_[role] = std::move(*routes);
            }
            has_roles = true;
        } else if (key == "register_role") {
            if (!value.is_string() || value.get_ref<const std::string&>().empty())
                return fail("register_role is not a role name");
            policy.register_role_ = value.get<std::string>();
            has_register_role = true;
        } else if (key == "register_access_type") {
            // The number must be written as an integer: 3 is accepted, while 3.0 and "3" are
            // refused.
            if (!value.is_number_integer()) return fail("register_access_type is not an integer");
            policy.register_access_type_ = value.get<std::int64_t>();
            has_access_type = true;
        } else {
            return fail("unknown member " + json_text(key));
        }
    }
    if (!has_roles) return fail("roles is missing");
    if (!has_register_role) return fail("register_role is missing");
    if (!has_access_type) return fail("register_access_type is missing");
    return policy;
}

// Every role named in the file must exist in m_roles. register_role_id_ is assigned last, so a
// failure leaves it unchanged.
Status AccessPolicy::resolve_roles(store::Database& db) {
    auto rows = db.run({kRoleNames, {}});
    if (!rows) return fail("cannot read m_roles: " + rows.error());
    std::map<std::string, std::int64_t, std::less<>> ids;
    // Ordered by id: of two rows with one name, registration takes the older.
    for (const auto& row : rows->rows)
        ids.try_emplace(store::cell_text(row[1]), store::cell_int(row[0]));
    for (const auto& [role, routes] : routes_by_role_) {
        // "*signed-in" is exempt because it stands for all callers and needs no row.
        if (role != kSignedIn && !ids.contains(role))
            return fail("unknown role " + json_text(role) + " (no m_roles row has this nama)");
    }
    // The registration role must have a row but need not be listed under `roles`. If it is not,
    // new users get just the routes of "*signed-in".
    auto registered = ids.find(register_role_);
    if (registered == ids.end())
        return fail("unknown role " + json_text(register_role_) +
                    " in register_role (no m_roles row has this nama)");
    register_role_id_ = registered->second;
    return {};
}

// A role that the file does not name is no error, it simply grants nothing here. The map and the
// sets compare with std::less<>, so a string_view is looked up without building a string.
bool AccessPolicy::grants(std::string_view role, std::string_view route) const {
    auto found = routes_by_role_.find(role);
    if (found == routes_by_role_.end()) return false;
    return found->second.contains(route) || found->second.contains(kEveryRoute);
}

// The order decides the answer. Full grants come first, so a role that may call UpdateUser gets
// kGranted even on the caller's own record, and the narrower kOwnRecord is left for callers with
// no such grant.
Access AccessPolicy::decide(const std::optional<std::string>& role, std::string_view route,
                            bool own_record) const {
    if (grants(kSignedIn, route)) return Access::kGranted;
    // "*signed-in" is not a role a user can hold.
    if (role && *role != kSignedIn && grants(*role, route)) return Access::kGranted;
    // These two names are compared as plain text with `route`, so renaming either route without
    // changing this line would take the own-record rule away from it.
    if (own_record && (route == "GetUserById" || route == "UpdateUser")) return Access::kOwnRecord;
    return Access::kRefused;
}

Result<AccessPolicy> load_access_policy(const std::string& path,
                                        std::span<const std::string> route_names,
                                        store::Database& db) {
    auto failed = [&](const std::string& what) {
        return Error{"access policy " + path + ": " + what};
    };
    auto unreadable = [&](int error) {
        return failed(std::string("cannot be read: ") + std::strerror(error));
    };
    // A folder opens as a stream and reads as empty: named for what it is.
    std::error_code ec;
    // The overload with an error code does not throw. If the path cannot be examined it returns
    // false, and opening the file below reports the problem.
    if (std::filesystem::is_directory(path, ec)) return unreadable(EISDIR);
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return unreadable(errno);
    // An empty file gives an empty text, which parse then refuses as invalid JSON.
    std::string text(std::istreambuf_iterator<char>(file), {});
    if (file.bad()) return unreadable(errno);
    auto policy = AccessPolicy::parse(text, route_names);
    if (!policy) return failed(policy.error());
    // The database is asked only once the text has passed, so a mistake in the file is reported
    // without a query.
    if (Status resolved = policy->resolve_roles(db); !resolved) return failed(resolved.error());
    return policy;
}

}  // namespace lw::accounts
