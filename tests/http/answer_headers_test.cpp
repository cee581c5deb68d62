// Over loopback against the server: the headers every answer carries, and request heads that
// a proxy in front could frame differently from the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "doubles/running_server.hpp"
#include "http/envelope.hpp"
#include "http/middleware.hpp"
#include "http/request_id.hpp"
#include "http/static_files.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"

using namespace lw;
using namespace lw::test;

namespace {

namespace fs = std::filesystem;

// A folder of files to serve, removed afterwards.
struct ServedFolder {
    // The initialiser of path has run before this body, so the name is already set. Each digit in
    // a.txt equals its own offset, so the range 2-4 requested below stands for "234".
    ServedFolder() {
        fs::create_directories(path);
        std::ofstream(path + "/a.txt") << "0123456789";
    }
    ~ServedFolder() {
        // With an error_code a failed removal is not thrown; an exception leaving a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    const std::string path = make_temp_subfolder("answer-headers-").string();
};

// The service's middleware in front of routes that give every kind of answer, serving
// `folder`'s files.
http::Router routes_over(const ServedFolder& served) {
    http::Router router;
    // The file handlers capture this copy by value, so they do not refer to the ServedFolder
    // object. The files must still outlive the server, which is why the tests declare the folder
    // first: it is then destroyed last.
    const std::string folder = served.path + "/";
    router.use(http::request_id());
    // The callback ignores the text it is given. The 500 for /throws is expected to carry Vary, so
    // what cross_origin set on the response has to survive the recovery.
    router.use(http::crash_recovery([](std::string_view) {}));
    router.use(http::cross_origin({"http://localhost:3001"}));
    for (const char* method : {"GET", "HEAD"}) {
        router.add(method, "/json", {[](http::Context& ctx) {
                       http::SuccesResponses(ctx, 200, "Success", "ok", false);
                   }});
        router.add(method, "/files/*path", {[folder](http::Context& ctx) {
                       http::serve_file(ctx, folder + std::string(ctx.param("path")));
                   }});
    }
    router.add("POST", "/echo", {[](http::Context& ctx) {
                   ctx.response.text(200, "text/plain", ctx.request.body);
               }});
    router.add("GET", "/empty", {[](http::Context& ctx) { ctx.response.status = 204; }});
    router.add("GET", "/throws", {[](http::Context&) { throw std::runtime_error("boom"); }});
    // Written out as it stands, the line break would end X-Next and start a Set-Cookie header of
    // its own. The test wants a 500 without Vary instead, so the handler's response must be
    // dropped along with its middleware headers.
    router.add("GET", "/split", {[](http::Context& ctx) {
                   ctx.response.set_header("X-Next", "a\r\nSet-Cookie: b");
               }});
    // The handler returns normally with a size for a file that does not exist, so nothing throws
    // inside the middleware and the failure comes up when the file is to be sent. Hence a 500
    // without Vary, unlike the one from /throws.
    router.add("GET", "/vanished", {[](http::Context& ctx) {
                   ctx.response.file_path = "/nonexistent/lodgeway-file";
                   ctx.response.file_size = 3;
               }});
    // A server that merely appended its own header would send two, and one that respected an
    // existing value would send "sniff-away"; the checks on count and value are there for both.
    router.add("GET", "/own-value", {[](http::Context& ctx) {
                   ctx.response.set_header("x-content-type-options", "sniff-away");
                   ctx.response.body = "mine";
               }});
    return router;
}

}  // namespace

// In-memory and streamed bodies, bodiless statuses, HEAD, the router's own answers, crashes
// and the server's refusals alike: the browser is told not to sniff, and the answer names its
// request in X-Request-Id. Answers that passed the cross-origin middleware vary by Origin,
// whatever Origin was sent.
TEST(EveryAnswer, ForbidsSniffingAndVariesByOriginWhereItWasLookedAt) {
    ServedFolder folder;
    doubles::RunningServer s(routes_over(folder));
    auto get = [](const std::string& target, const std::string& more_headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + more_headers +
               "\r\n";
    };
    const std::string kAllowed = "Origin: http://localhost:3001\r\n";
    // A complete head with no body yet. The malformed-chunk case appends a size line ending in a
    // bare LF where chunked coding requires CRLF, so the refusal has to come from reading the
    // body.
    const std::string kChunked =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // varies is false for answers made outside the middleware, such as the trailing-slash redirect
    // and refused heads, and for the two where a handler's response is replaced on sending. The
    // 304 follows from a date in 2100, later than the modification time of a file just written.
    // The body-too-large case declares 2000000 bytes but sends none, so the declared length alone
    // must bring the refusal.
    struct Case {
        std::string name, raw;
        int status;
        bool varies;
    } cases[] = {
        {"JSON", get("/json"), 200, true},
        {"JSON over HTTP/1.0", "GET /json HTTP/1.0\r\n\r\n", 200, true},
        {"JSON kept alive over HTTP/1.0", "GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         200, true},
        {"JSON to an allowed origin", get("/json", kAllowed), 200, true},
        {"JSON to another origin", get("/json", "Origin: http://evil.example\r\n"), 200, true},
        {"HEAD of JSON", "HEAD /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, true},
        {"preflight", "OPTIONS /json HTTP/1.1\r\nHost: x\r\n" + kAllowed + "\r\n", 204, true},
        {"204 from a handler", get("/empty"), 204, true},
        {"file", get("/files/a.txt"), 200, true},
        {"file range", get("/files/a.txt", "Range: bytes=2-4\r\n"), 206, true},
        {"file not modified",
         get("/files/a.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"), 304, true},
        {"HEAD of a file", "HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
        {"missing file", get("/files/none.txt"), 404, true},
        {"unknown path", get("/nowhere"), 404, true},
        {"unknown method", "DELETE /json HTTP/1.1\r\nHost: x\r\n\r\n", 404, true},
        {"handler's own value replaced", get("/own-value"), 200, true},
        {"handler threw", get("/throws"), 500, true},
        {"file vanished", get("/vanished"), 500, false},
        {"header that could split the answer", get("/split"), 500, false},
        {"trailing-slash redirect", get("/json/", kAllowed), 301, false},
        {"bad escape in the target", get("/%zz"), 400, false},
        {"no Host", "GET /json HTTP/1.1\r\n\r\n", 400, false},
        {"two Host headers", "GET /json HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, false},
        {"chunked HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         false},
        {"unparsable head", "GET /json HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400, false},
        {"malformed chunk", kChunked + "2\nab\r\n0\r\n\r\n", 400, false},
        {"body too large",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 2000000\r\n\r\n",
         400, false},
        {"head too large", get("/json", "X-Big: " + std::string(70000, 'a') + "\r\n"), 431, false},
        {"unknown transfer coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = exchange_raw(s.port(), c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.count("x-content-type-options"), 1u);
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.headers.count("vary"), c.varies ? 1u : 0u);
        EXPECT_EQ(reply.header("vary"), c.varies ? "Origin" : "");
        EXPECT_EQ(reply.headers.count("x-request-id"), 1u);
        // None of these requests sends an id, so the value is newly made and can be checked for
        // its form only.
        EXPECT_TRUE(http::is_acceptable_request_id(reply.header("x-request-id")));
    }
}

// The client's own id comes back from the router's redirect and the server's refusals of a
// head it could read, as from any route; a new one where the id sent is no plain token.
TEST(EveryAnswer, GivesBackTheClientsRequestId) {
    ServedFolder folder;
    doubles::RunningServer s(routes_over(folder));
    const std::string kId = "X-Request-Id: client-7\r\n";
    // The redirects differ by method: 301 for the GET, but 307 for the POST, because 307 obliges a
    // client to repeat the same method and body.
    struct Case {
        std::string name, raw;
        int status;
    } cases[] = {
        {"route", "GET /json HTTP/1.1\r\nHost: x\r\n" + kId + "\r\n", 200},
        {"trailing-slash redirect", "GET /json/ HTTP/1.1\r\nHost: x\r\n" + kId + "\r\n", 301},
        {"redirect of a POST", "POST /echo/ HTTP/1.1\r\nHost: x\r\n" + kId + "\r\n", 307},
        {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\n" + kId + "\r\n", 404},
        {"no Host", "GET /json HTTP/1.1\r\n" + kId + "\r\n", 400},
        {"bad escape in the target", "GET /%zz HTTP/1.1\r\nHost: x\r\n" + kId + "\r\n", 400},
        {"body too large",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + kId +
             "Content-Length: 2000000\r\n\r\n",
         400},
        {"unknown transfer coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n" + kId + "\r\n", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = exchange_raw(s.port(), c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("x-request-id"), "client-7");
    }
    // The space makes "a b" unacceptable as an id. The request is still handled as usual, here
    // with the redirect's 301, and just the id is replaced.
    auto odd =
        exchange_raw(s.port(), "GET /json/ HTTP/1.1\r\nHost: x\r\nX-Request-Id: a b\r\n\r\n");
    EXPECT_EQ(odd.status, 301);
    EXPECT_NE(odd.header("x-request-id"), "a b");
    EXPECT_TRUE(http::is_acceptable_request_id(odd.header("x-request-id")));
}

// Two Host headers, or chunked framing that HTTP/1.0 does not have, could each be read one
// way by a proxy and another by the server: refused before any handler sees the request.
TEST(RequestFraming, HeadsThatCouldBeFramedTwoWaysAre400) {
    ServedFolder folder;
    doubles::RunningServer s(routes_over(folder));
    const std::string kTwoHosts = "400 Bad Request: more than one Host header";
    const std::string kChunked10 = "400 Bad Request: chunked transfer encoding in HTTP/1.0";
    // One chunk of three bytes, "abc", then the zero-size chunk that ends the body. The same bytes
    // are refused under HTTP/1.0 and echoed under HTTP/1.1, so the protocol version decides.
    const std::string kBody = "3\r\nabc\r\n0\r\n\r\n";
    // A repeated Host is refused whatever the case of its name, even when the values are equal or
    // the second is empty. With the hidden request, a reader that ignores Transfer-Encoding in
    // HTTP/1.0 and one that honours it would disagree about where the second request begins.
    struct Case {
        std::string name, raw;
        int status;
        std::string body;
    } cases[] = {
        {"two Host headers", "GET /json HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, kTwoHosts},
        {"the same Host twice", "GET /json HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400, kTwoHosts},
        {"an empty second Host", "GET /json HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", 400, kTwoHosts},
        {"two Host headers over HTTP/1.0", "GET /json HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", 400,
         kTwoHosts},
        {"chunked over HTTP/1.0",
         "POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + kBody, 400,
         kChunked10},
        {"chunked in capitals over HTTP/1.0",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: CHUNKED\r\n\r\n" + kBody, 400, kChunked10},
        {"chunked over HTTP/1.0 hiding a second request",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         400, kChunked10},
        // What stays accepted.
        {"one Host", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
        {"HTTP/1.0 without Host", "POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 200,
         "abc"},
        {"chunked over HTTP/1.1",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + kBody, 200,
         "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is opened by hand because a refusal takes two reads on one socket: the
        // second must find no reply, which shows that bytes after the refused head, such as the
        // hidden POST, were not answered as a new request.
        int fd = connect_loopback(s.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.raw));
        auto reply = read_reply(fd);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Accepted requests skip the second read: HTTP/1.1 keeps the connection open by default,
        // so it would wait for a reply to a request nobody sent.
        if (c.status == 400) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.header("connection"), "close");
            EXPECT_EQ(read_reply(fd).status, 0);  // nothing more is read from this connection
        }
        ::close(fd);
    }
}
