#pragma once
// The access guards of the API.
#include <memory>
#include <string>

#include "accounts/access_policy.hpp"
#include "http/context.hpp"

namespace lw::accounts {

// A valid, unexpired token.
http::Handler TokenAuthMiddleware();
// A valid token whose login record still exists.
http::Handler CheckTokenAuthMiddleware();
// CheckTokenAuthMiddleware for the route named `route`, which the policy must also grant to
// the caller's role; the role comes with the login record, in the same statement.
http::Handler policy_guard(std::shared_ptr<const AccessPolicy> policy, std::string route);

}  // namespace lw::accounts
