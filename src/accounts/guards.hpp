#pragma once
// The access guards of the API.
#include <memory>
#include <string>

#include "accounts/access_policy.hpp"
#include "http/context.hpp"

namespace lw::accounts {

// Answers a token whose login record could not be read (`why`): 401 when the login has ended
// or never was; 503 busy with Retry-After when the database failed, so that a client keeps a
// good token and tries again.
void refuse_unverified(http::Context& ctx, const std::string& why);

// A valid, unexpired token.
http::Handler TokenAuthMiddleware();
// A valid token whose login record still exists.
http::Handler CheckTokenAuthMiddleware();
// CheckTokenAuthMiddleware for the route named `route`, which the policy must also grant to
// the caller's role; the role comes with the login record, in the same statement.
http::Handler policy_guard(std::shared_ptr<const AccessPolicy> policy, std::string route);

}  // namespace lw::accounts
