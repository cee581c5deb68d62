#pragma once
// The two access guards of the API.
#include "http/context.hpp"

namespace lw::accounts {

// A valid, unexpired token.
http::Handler TokenAuthMiddleware();
// A valid token whose login record still exists.
http::Handler CheckTokenAuthMiddleware();

}  // namespace lw::accounts
