// Browser clients from configured origins (CORS_ALLOWED_ORIGINS), in headless Chromium: a page
// from an allowed origin signs in, lists users with the token (a preflighted request) and reads
// X-Request-Id and Retry-After; the same page from another origin is refused by the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "doubles/running_server.hpp"
#include "headless_chromium.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// The page's script; SERVICE is the service's address. Its findings become the page's text.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><body><pre id="out">pending</pre><script>
const api = "SERVICE";
const json = { "Content-Type": "application/json" };
const signIn = (password) => fetch(api + "/api/v1/auth/login", {
  method: "POST", headers: json,
  body: JSON.stringify({ email: "browser@example.com", password }) });
(async () => {
  const out = [];
  try {
    const login = await signIn("change-me");
    const token = (await login.json()).data.access_token;
    out.push("login " + login.status + " request-id " + (login.headers.get("X-Request-Id") !== null));
    const users = await fetch(api + "/api/v1/users/", { headers: { Authorization: "Bearer " + token } });
    out.push("users " + users.status + " rows " + (await users.json()).data.length);
    let last = null;
    for (let i = 0; i < 11; ++i) last = await signIn("wrong");
    out.push("throttled " + last.status + " retry-after " + (last.headers.get("Retry-After") !== null));
  } catch (e) {
    out.push("refused " + e.name);
  }
  document.getElementById("out").textContent = out.join("; ");
})();
</script></body></html>
)";

// The start order matters: the page servers come up first because the allowed one's port goes into
// the service's settings, then the database is prepared, the service starts, its address is handed
// to the pages, and the account the script signs in with is registered. Only then does the browser
// load each page.
TEST(BrowserCors, AllowedOriginCallsTheApiAndAnotherIsRefused) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on the PATH: run scripts/install-deps";
    // Two origins serving the same page: 127.0.0.1 on two ports.
    auto service_address = std::make_shared<std::string>();
    // The handler holds the shared string and reads it per request, so routers can be built while
    // the address is still empty; it must be filled before the first page load.
    auto page_router = [&] {
        http::Router router;
        router.add("GET", "/page", {[service_address](http::Context& ctx) {
                       std::string page = kPage;
                       // Only the first "SERVICE", 7 characters long, is replaced, and in a copy,
                       // so kPage may hold the word just once.
                       page.replace(page.find("SERVICE"), 7, *service_address);
                       ctx.response.text(200, "text/html; charset=utf-8", page);
                   }});
        return router;
    };
    // An origin includes the port, so the same page on a second port is a different origin. That
    // second one is left out of CORS_ALLOWED_ORIGINS.
    doubles::RunningServer allowed(page_router()), other(page_router());
    const std::string allowed_origin = "http://127.0.0.1:" + std::to_string(allowed.port());

    ServiceProcess service({{"MAIN_DB_DRIVER", "sqlite"},
                            {"MAIN_DB_NAME", "lodgeway.db"},
                            {"MAIN_DB_IS_PORT", "true"},
                            {"JWT_SECRET", "browser-cors-test-secret-of-32-bytes"},
                            {"JWT_TIME_TO_LIVE", "3600"},
                            {"CORS_ALLOWED_ORIGINS", "https://app.example.com, " + allowed_origin},
                            {"MAIN_MODE", "release"}});
    auto prepared = service.run({"migrate", "seed", "starter-role"});
    ASSERT_EQ(prepared.exit_status, 0) << prepared.err;
    ASSERT_TRUE(service.start()) << service.err();
    *service_address = "http://127.0.0.1:" + std::to_string(service.port());
    // This call comes from the C++ client, where no browser enforces CORS. The email and password
    // must match the script's, and this account is the single row in "rows 1".
    auto registered = request(
        service.port(), "POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
        R"({"email":"browser@example.com","password":"change-me","nama":"B","role_id":1})");
    ASSERT_EQ(registered.status, 200) << registered.body;

    // Each expected text is the script's findings joined with "; ". For the other origin the first
    // fetch already rejects with a TypeError, so the catch adds the only entry and no login status
    // appears.
    struct Case {
        int page_port;
        std::string expected;
    } cases[] = {
        {allowed.port(),
         "login 200 request-id true; users 200 rows 1; throttled 429 retry-after true"},
        {other.port(), "refused TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_port);
        const std::string url = "http://127.0.0.1:" + std::to_string(c.page_port) + "/page";
        DumpedPage page =
            dump_dom(chromium, url, service.dir() + "/browser-" + std::to_string(c.page_port),
                     std::chrono::seconds(60));
        ASSERT_TRUE(page.finished) << "chromium still running after 60 s\n" << page.log;
        // A search, since the dump holds the whole page; a script that never finished would leave
        // "pending" there.
        EXPECT_NE(page.dom.find(c.expected), std::string::npos) << page.dom << "\n" << page.log;
    }
}

}  // namespace
