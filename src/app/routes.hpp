#pragma once
#include <memory>
#include <string>
#include <vector>

#include "accounts/access_policy.hpp"
#include "config/settings.hpp"
#include "http/router.hpp"

namespace lw::app {

// Builds the whole route table: middleware, static files, index and the API. With a policy,
// each route behind the login-record guard is also checked against it.
void register_routes(http::Router& router, const config::Settings& settings,
                     std::shared_ptr<const accounts::AccessPolicy> policy = nullptr);

// The names an access policy may grant: the routes behind the login-record guard.
std::vector<std::string> policy_route_names();

}  // namespace lw::app
