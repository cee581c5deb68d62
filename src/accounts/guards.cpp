#include "accounts/guards.hpp"

#include "accounts/login_records.hpp"
#include "http/envelope.hpp"

namespace lw::accounts {

namespace {

void refuse(http::Context& ctx) {
    http::ErrorResponses(ctx, 401, "Error", kUnauthorized, false);
    ctx.abort();
}

}  // namespace

http::Handler TokenAuthMiddleware() {
    return [](http::Context& ctx) {
        if (!TokenValid(ctx.request)) refuse(ctx);
    };
}

http::Handler CheckTokenAuthMiddleware() {
    return [](http::Context& ctx) {
        auto details = ExtractTokenAuth(ctx.request);  // verifies the token first
        if (!details || !FetchAuth(*details)) refuse(ctx);
    };
}

}  // namespace lw::accounts
