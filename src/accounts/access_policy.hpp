#pragma once
// The operator's declared access policy (ACCESS_POLICY_FILE): which roles may call which
// guarded routes, and the role an open registration gets. Without it every signed-in user may
// call every route.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/result.hpp"

namespace lw::accounts {

// Grants every route of the table.
inline constexpr std::string_view kEveryRoute = "*";
// Routes of callers whose role the file does not name (or who have none); every named role
// has them too.
inline constexpr std::string_view kSignedIn = "*signed-in";

inline constexpr const char* kForbidden = "You are not allowed to access this resource.";

// Set by the guard when a user record is reached only through the rule that everyone may read
// and update their own: such an update leaves the access level as it is.
inline constexpr std::string_view kOwnRecordOnly = "access_policy.own_record_only";

enum class Access { kGranted, kOwnRecord, kRefused };

class AccessPolicy {
  public:
    // The decision for a caller with role `role` (none: no access level or role) on the route
    // named `route`; `own_record` says whether the route's :id is the caller's own user id.
    Access decide(const std::optional<std::string>& role, std::string_view route,
                  bool own_record) const;

    std::int64_t register_role_id() const { return register_role_id_; }
    std::int64_t register_access_type() const { return register_access_type_; }

    // The file's text read against the names of the guarded routes; role names are not
    // checked yet. Errors are one line starting with what is wrong.
    static Result<AccessPolicy> parse(std::string_view text,
                                      std::span<const std::string> route_names);

    // Checks every role name against m_roles.nama and resolves the registration role.
    Status resolve_roles(store::Database& db);

  private:
    bool grants(std::string_view role, std::string_view route) const;

    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> routes_by_role_;
    std::string register_role_;
    std::int64_t register_role_id_ = 0;
    std::int64_t register_access_type_ = 0;
};

// Reads, checks and resolves the file named by `path`; the error names the file and the fault.
Result<AccessPolicy> load_access_policy(const std::string& path,
                                        std::span<const std::string> route_names,
                                        store::Database& db);

}  // namespace lw::accounts
