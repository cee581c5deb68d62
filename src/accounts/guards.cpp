#include "accounts/guards.hpp"

#include "accounts/login_records.hpp"
#include "http/envelope.hpp"

namespace lw::accounts {

namespace {

void refuse(http::Context& ctx) {
    http::ErrorResponses(ctx, 401, "Error", kUnauthorized, false);
    ctx.abort();
}

void forbid(http::Context& ctx) {
    http::ErrorResponses(ctx, 403, "Error", kForbidden, false);
    ctx.abort();
}

// Only the canonical spelling of the caller's id counts: any other text that a handler might
// still read as the same number is refused rather than guessed at.
bool own_record(const http::Context& ctx, std::uint64_t user_id) {
    return ctx.param("id") == std::to_string(user_id);
}

}  // namespace

void refuse_unverified(http::Context& ctx, const std::string& why) {
    if (why == kRecordNotFound)
        return http::ErrorResponses(ctx, 401, "Error", kUnauthorized, false);
    http::answer_busy(ctx);
}

http::Handler TokenAuthMiddleware() {
    // The signature and expiry alone: checked on the I/O thread, no pool hand-off.
    return http::AwaitingStep{[](http::Context& ctx) -> Awaitable<void> {
        if (!TokenValid(ctx.request)) refuse(ctx);
        co_return;
    }};
}

http::Handler CheckTokenAuthMiddleware() {
    return http::AwaitingStep{[](http::Context& ctx) -> Awaitable<void> {
        auto details = ExtractTokenAuth(ctx.request);  // verifies the token first
        if (!details) co_return refuse(ctx);
        auto found = co_await co_fetch_auth(*details, ctx.request.id);
        if (found) co_return;
        refuse_unverified(ctx, found.error());
        ctx.abort();
    }};
}

http::Handler policy_guard(std::shared_ptr<const AccessPolicy> policy, std::string route) {
    auto guard = [policy = std::move(policy),
                  route = std::move(route)](http::Context& ctx) -> Awaitable<void> {
        auto details = ExtractTokenAuth(ctx.request);
        if (!details) co_return refuse(ctx);
        auto caller = co_await co_fetch_auth_with_role(*details, ctx.request.id);
        if (!caller) {
            refuse_unverified(ctx, caller.error());
            co_return ctx.abort();
        }
        switch (policy->decide(caller->role, route, own_record(ctx, details->UserId))) {
            case Access::kGranted:
                co_return;
            case Access::kOwnRecord:
                ctx.values.insert_or_assign(std::string(kOwnRecordOnly), true);
                co_return;
            case Access::kRefused:
                co_return forbid(ctx);
        }
    };
    return http::AwaitingStep{std::move(guard)};
}

}  // namespace lw::accounts
