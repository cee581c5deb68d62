/*
 * Pins the exact text of the response envelope, the masking of credentials in query strings, and
 * the headers sent to allowed origins. Envelope cases either go through a responder, which fills
 * the Response behind a Context, or call envelope_json and compare the returned text. That text is
 * also checked against the same object built with json::Writer, so the two must agree byte for
 * byte. The cross-origin cases run a one-element middleware chain and then read the Response. Each
 * case that needs a Request, Response and Context builds its own, so nothing carries over between
 * cases.
 */
#include <gtest/gtest.h>

#include "http/envelope.hpp"
#include "http/middleware.hpp"
#include "json/writer.hpp"

using namespace lw::http;

// An error's HTTP status equals its code just for the listed ones such as 401 or 503; 404, 500 and
// even 200 go out as HTTP 400.
TEST(Envelope, StatusMapping) {
    struct Case {
        int code, http;
    } cases[] = {{400, 400}, {401, 401}, {403, 403}, {429, 429}, {449, 449},
                 {503, 503}, {404, 400}, {500, 400}, {200, 400}};
    for (const auto& c : cases) {
        Request req;
        Response res;
        Context ctx(req, res);
        ErrorResponses(ctx, c.code, "Error", "m", false);
        EXPECT_EQ(res.status, c.http) << c.code;
        // The body keeps the code the caller gave even where the HTTP status differs: 404 is sent
        // as status 400 with "code":404 inside.
        EXPECT_NE(res.body.find("\"code\":" + std::to_string(c.code)), std::string::npos);
    }
    Request req;
    Response res;
    Context ctx(req, res);
    SuccesResponses(ctx, 201, "Success", "ok", true);
    // Success code 201 likewise stays in the body while the HTTP status is 200.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    EXPECT_EQ(
        res.body,
        R"({"meta":{"code":201,"status":"Success","message":"ok","is_paginated":true},"pagination":null,"data":null})");
}

TEST(Envelope, BodiesAreCompactAndHtmlSafe) {
    EXPECT_EQ(
        envelope_json(401, "Error", "You are not authorized to access this resource.", false, kNull,
                      kNull),
        R"({"meta":{"code":401,"status":"Error","message":"You are not authorized to access this resource.","is_paginated":false},"pagination":null,"data":null})");
    EXPECT_EQ(
        envelope_json(400, "Error", "<b>", false, kEmptyList, kNull),
        R"({"meta":{"code":400,"status":"Error","message":"\u003cb\u003e","is_paginated":false},"pagination":[],"data":null})");
}

TEST(Envelope, TextIsWhatTheJsonWriterWrites) {
    struct Case {
        int code;
        std::string status, message;
        bool paginated;
        std::string pagination, data;
    } cases[] = {
        {200, "Success", "Welcome to lodgeway", false, "[]", "null"},
        {-7, "", "", true, "", ""},  // empty raw values are written as null
        {400, "Error", "quote \" and backslash \\", false, "null", R"({"a":1})"},
        {400, "Error", "<script>&amp;</script>", false, "null", "null"},
        {400, "Error", std::string("tab\tnew\nline\r\b\f\x01\x1f\x7f") + '\0' + "after NUL", false,
         "null", "null"},
        {400, "Error", "caf\xc3\xa9 \xe2\x80\xa8 \xff bad", false, "null", "null"},
        {2147483647, "S", "m", true, R"({"page":1})", "[1,2]"},
    };
    // The writer's output serves as the expected text, so escaping of control bytes, NUL, invalid
    // UTF-8 and U+2028 need not be spelled out here. A change to the escaping on one side alone
    // fails this loop.
    for (const auto& c : cases) {
        lw::json::Writer w;
        w.begin_object().key("meta").begin_object();
        w.key("code").number(c.code);
        w.key("status").string(c.status);
        w.key("message").string(c.message);
        w.key("is_paginated").boolean(c.paginated);
        w.end_object();
        w.key("pagination").raw(c.pagination.empty() ? kNull : c.pagination);
        w.key("data").raw(c.data.empty() ? kNull : c.data);
        w.end_object();
        EXPECT_EQ(envelope_json(c.code, c.status, c.message, c.paginated, c.pagination, c.data),
                  w.text())
            << c.message;
    }
}

TEST(RequestLog, TokenValuesAreMasked) {
    EXPECT_EQ(mask_credentials("token=abc.def.ghi"), "token=***");
    EXPECT_EQ(mask_credentials("page=2&token=secret&limit=5"), "page=2&token=***&limit=5");
    EXPECT_EQ(mask_credentials("tok%65n=secret"), "tok%65n=***");
    // Names must match whole, so "tokens" is kept, and a bare "token" without "=" has no value to
    // mask.
    EXPECT_EQ(mask_credentials("tokens=keep&token"), "tokens=keep&token");
    // The first part is 20 characters long, so the case built with substr(0, 20) and substr(21)
    // swaps the first dot for %2E: the shape has to be recognised after decoding. A trailing "!"
    // breaks the shape, and that value stays as it is.
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2lnbmF0dXJl";
    struct Case {
        std::string query, logged;
    } cases[] = {
        {"token%3D" + jwt, "token=***"},           // the name decodes to token=<jwt>
        {"tok%65n%3D" + jwt + "=x", "token=***"},  // the value hidden inside the name
        {"page=1&t%6Fken%3d" + jwt, "page=1&token=***"},
        {"access=" + jwt, "access=***"},  // any value shaped like a token
        {"a=" + jwt.substr(0, 20) + "%2E" + jwt.substr(21), "a=***"},
        {jwt, "***"},
        {"email=a%40b.c&password=hunter2", "email=a%40b.c&password=***"},
        {"pass%77ord=hunter2&id_token=abc", "pass%77ord=***&id_token=***"},
        {"v=1.2.3&x=a.b.c", "v=1.2.3&x=a.b.c"},  // short dotted values stay
        {"x=" + jwt + "!", "x=" + jwt + "!"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_credentials(c.query), c.logged) << c.query;
}

TEST(CrossOrigin, OnlyTheAllowedOriginsGetHeaders) {
    struct Case {
        std::string origin, method;
        bool headers;
        int status;
    } cases[] = {
        {"http://localhost:3001", "GET", true, 200},
        {"https://app.example.com:8443", "OPTIONS", true, 204},
        {"http://localhost:3001/", "GET", false, 200},
        {"http://LOCALHOST:3001", "GET", false, 200},
        {"http://localhost:50238", "OPTIONS", false, 200},
        {"https://example.com", "OPTIONS", false, 200},
        {"", "GET", false, 200},
    };
    // Origins are compared exactly: a trailing slash, a different letter case or another port is
    // enough to lose the headers.
    auto cors = cross_origin({"http://localhost:3001", "https://app.example.com:8443"});
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        // An empty origin stands for a request that has no Origin header at all, rather than one
        // with an empty value.
        if (!c.origin.empty()) req.headers.push_back({"Origin", c.origin});
        Response res;
        Context ctx(req, res);
        std::vector<Middleware> chain{cors};
        lw::run_blocking(ctx.run(chain, {}, {}, nullptr));
        EXPECT_EQ(res.header("Access-Control-Allow-Origin").has_value(), c.headers) << c.origin;
        // An OPTIONS request from an allowed origin is answered with 204 by the middleware; from
        // other origins it passes through and the status stays 200.
        EXPECT_EQ(res.status, c.status) << c.origin << " " << c.method;
        if (c.headers) {
            EXPECT_EQ(*res.header("Access-Control-Allow-Methods"),
                      "GET, POST, PUT, DELETE, OPTIONS, PATCH");
            // Browser code may read the request id and the back-off.
            EXPECT_EQ(*res.header("Access-Control-Expose-Headers"),
                      "Content-Length, Content-Type, X-Request-Id, Retry-After");
        }
    }
}
