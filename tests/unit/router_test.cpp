/*
 * Drives the router with requests built in memory and reads the answer straight from the response.
 * Handlers write a name into the body, so the body tells which pattern was chosen. The tests cover
 * the choice between overlapping patterns, the redirect that adds or removes a trailing slash, the
 * decoding of parameters, and how middleware wraps or stops a handler. Each test builds its own
 * router, with its routes and middleware registered before the first dispatch.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

using lw::http::Context;
using lw::http::Request;
using lw::http::Response;
using lw::http::Router;

namespace {

// A router shaped like the API: collections with a trailing slash, items, static before :id.
Router api_router() {
    Router r;
    // The name is captured by value, since the handler runs long after this call has returned.
    auto named = [](std::string name) {
        return std::vector<lw::http::Handler>{[name](Context& ctx) { ctx.response.body = name; }};
    };
    r.add("GET", "/api/v1/", named("index"));
    r.add("GET", "/api/v1/roles/", named("roles-list"));
    r.add("POST", "/api/v1/roles/", named("roles-create"));
    r.add("GET", "/api/v1/roles/:id", named("roles-read"));
    r.add("PUT", "/api/v1/payments/:id", named("payments-update"));
    // Does not compete with the route above: ":id" covers one segment, so "/payments/pop/7" is too
    // long for it.
    r.add("PUT", "/api/v1/payments/pop/:id", named("payments-pop"));
    r.add("GET", "/api/v1/public/template/*filepath", named("template"));
    return r;
}

// Sends one request through the router and returns the filled response. The tests read it at once,
// so the chain has to be finished when dispatch() returns.
Response dispatch(const Router& r, std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    EXPECT_TRUE(req.set_target(std::move(target)));
    Response res;
    r.dispatch(req, res);
    return res;
}

}  // namespace

TEST(Router, MatchesAndRedirects) {
    Router r = api_router();
    struct Case {
        std::string method, target;
        int status;
        std::string body_or_location;
    } cases[] = {
        {"GET", "/api/v1/", 200, "index"},
        {"GET", "/api/v1", 301, "/api/v1/"},
        {"GET", "/api/v1/roles", 301, "/api/v1/roles/"},
        {"GET", "/api/v1/roles?page=2", 301, "/api/v1/roles/?page=2"},
        {"POST", "/api/v1/roles", 307, "/api/v1/roles/"},
        {"GET", "/api/v1/roles/5/", 301, "/api/v1/roles/5"},
        {"GET", "/api/v1/roles/5%2F", 301, "/api/v1/roles/5"},  // the escaped slash is dropped
        {"PUT", "/api/v1/payments/8%2f?x=1", 307, "/api/v1/payments/8?x=1"},
        {"GET", "/api/v1/roles/5", 200, "roles-read"},
        {"PATCH", "/api/v1/roles/5", 404, "404 page not found"},
        {"PATCH", "/api/v1/roles", 404, "404 page not found"},
        {"GET", "/api/v1/nothing", 404, "404 page not found"},
        {"PUT", "/api/v1/payments/pop/7", 200, "payments-pop"},
        {"PUT", "/api/v1/payments/8", 200, "payments-update"},
        {"GET", "/api/v1/public/template/a/b.js", 200, "template"},
        {"GET", "/api/v1/public/template", 301, "/api/v1/public/template/"},
    };
    // A redirect needs a route for the same method under the other slash form, which is why PATCH
    // on "/api/v1/roles" is a 404. GET gets 301 and other methods 307, which makes a client repeat
    // the method and body. The query is carried over. "5%2F" decodes to "5/", so it is treated
    // like a plain trailing slash.
    for (const auto& c : cases) {
        Response res = dispatch(r, c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (c.status == 301 || c.status == 307) {
            EXPECT_EQ(res.header("Location").value_or(""), c.body_or_location) << c.target;
        } else {
            EXPECT_EQ(res.body, c.body_or_location) << c.method << " " << c.target;
        }
    }
}

TEST(Router, TheMostSpecificPatternWinsAndTheFirstOfEqualOnes) {
    Router r;
    auto named = [](std::string name) {
        return std::vector<lw::http::Handler>{[name](Context& ctx) { ctx.response.body = name; }};
    };
    // Registered from least to most specific, so a router that took the first match would answer
    // "wildcard" nearly everywhere. The order counts only between identical patterns, where the
    // first one stays.
    r.add("GET", "/files/*rest", named("wildcard"));
    r.add("GET", "/files/:name", named("parameter"));
    r.add("GET", "/files/readme", named("static"));
    r.add("GET", "/files/readme", named("static again"));
    r.add("GET", "/files/:dir/list", named("parameter then static"));
    r.add("GET", "/files/docs/:page", named("static then parameter"));
    r.add("GET", "/", named("root"));
    r.add("POST", "/files/readme", named("post"));
    struct Case {
        std::string method, target, body;
    } cases[] = {
        {"GET", "/files/readme", "static"},
        {"GET", "/files/other", "parameter"},
        {"GET", "/files/a/b/c", "wildcard"},
        {"GET", "/files/docs/list", "static then parameter"},
        {"GET", "/files/x/list", "parameter then static"},
        {"GET", "/", "root"},
        {"POST", "/files/readme", "post"},
        {"PUT", "/files/readme", "404 page not found"},
        {"GET", "/files/", "wildcard"},  // an empty last segment: no parameter, but a rest
    };
    // "/files/docs/list" fits both ":dir/list" and "docs/:page". The leftmost segment where they
    // differ decides, and there "docs" is static, so the second pattern wins.
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(r, c.method, c.target).body, c.body) << c.method << ' ' << c.target;
    }
    // No pattern matches "/files" itself, but "/files/" matches the wildcard with an empty rest,
    // so the slash is added by a redirect.
    EXPECT_EQ(r.match("GET", "/files").kind, Router::Match::kRedirect);
}

TEST(Router, ParametersAreDecoded) {
    Router r = api_router();
    auto m = r.match("PUT", "/api/v1/payments/pop/7");
    ASSERT_EQ(m.kind, Router::Match::kFound);
    // Fatal, because the next line indexes into params.
    ASSERT_EQ(m.params.size(), 1u);
    EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "7"}));

    m = r.match("GET", "/api/v1/public/template/dir/app.JS");
    ASSERT_EQ(m.kind, Router::Match::kFound);
    // A wildcard parameter keeps its leading slash, and letter case is preserved.
    EXPECT_EQ(m.params[0].second, "/dir/app.JS");

    Request req;
    ASSERT_TRUE(req.set_target("/api/v1/roles/a%20b?x=1"));
    // The path is decoded and stops before the query, so handlers and parameters see a real space.
    EXPECT_EQ(req.path, "/api/v1/roles/a b");
    // "zz" is not a pair of hex digits, so the whole target is refused.
    EXPECT_FALSE(req.set_target("/bad%zz"));
}

TEST(Router, MiddlewareRunsForUnknownPathsButNotRedirects) {
    Router r;
    int runs = 0;
    // Middleware is a coroutine: co_return makes this lambda one even though it awaits nothing.
    // The counter is captured by reference and outlives each dispatch here.
    r.use([&](Context& ctx) -> lw::Awaitable<void> {
        ++runs;
        ctx.response.set_header("X-Seen", "1");
        co_return;
    });
    r.add("GET", "/api/v1/roles/", {[](Context& ctx) { ctx.response.body = "list"; }});
    Response missing = dispatch(r, "GET", "/elsewhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("X-Seen").value_or(""), "1");
    Response redirect = dispatch(r, "GET", "/api/v1/roles");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_FALSE(redirect.header("X-Seen"));
    // Only the 404 counted. Headers set by middleware are therefore missing from redirects, which
    // matters for anything every answer should carry.
    EXPECT_EQ(runs, 1);
}

TEST(Router, AbortStopsTheChain) {
    Router r;
    r.use([](Context& ctx) -> lw::Awaitable<void> {
        ctx.response.status = 204;
        // Returning is not enough to stop the chain: in the test above the middleware also
        // returns, and the 404 answer is still produced. Only abort() keeps the handler from
        // running, and the status set before it stands.
        ctx.abort();
        co_return;
    });
    r.add("GET", "/x", {[](Context& ctx) { ctx.response.body = "handler ran"; }});
    Response res = dispatch(r, "GET", "/x");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
}
