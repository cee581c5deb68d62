// The service binary over loopback: index, cross-origin rules, redirects, static files,
// limits, the request log and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

const std::string kTemplate = "/api/v1/public/template";

}  // namespace

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = std::make_unique<ServiceProcess>(
            std::map<std::string, std::string>{{"MAIN_PATH_PUBLIC", "public"},
                                               {"GCS_SERVICE_ACCOUNT_FILE_PATH", "key"},
                                               {"MAIN_MODE", "release"}});
        const std::string dir = service_->dir();
        write_file(dir + "/public/template/app.js", "console.log(1);\n");
        write_file(dir + "/public/template/app.JS", "shout();\n");
        write_file(dir + "/public/template/style.css", "body{}\n");
        write_file(dir + "/public/template/docs/index.html", "<h1>docs</h1>\n");
        write_file(dir + "/public/template/list/b.txt", "b");
        write_file(dir + "/public/template/list/a.txt", "a");
        write_file(dir + "/public/template/digits.txt", "0123456789");
        write_file(dir + "/public/favicon.ico", std::string("\0\0\1\0", 4));
        write_file(dir + "/public/secret.txt", "do not serve");
        ASSERT_TRUE(service_->start()) << service_->err();
        port_ = service_->port();
    }

    HttpReply get(const std::string& target, std::map<std::string, std::string> headers = {}) {
        return request(port_, "GET", target, headers);
    }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Service, IndexAnswersTheWelcomeEnvelope) {
    auto reply = get("/api/v1/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        reply.body,
        R"({"meta":{"code":200,"status":"Success","message":"Welcome to lodgeway","is_paginated":false},"pagination":[],"data":null})");
}

TEST_F(Service, CrossOriginHeadersAndPreflight) {
    auto allowed = get("/api/v1/", {{"Origin", "http://localhost:3001"}});
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:3001");
    EXPECT_EQ(allowed.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(allowed.header("access-control-expose-headers"),
              "Content-Length, Content-Type, X-Request-Id, Retry-After");

    auto other = get("/api/v1/", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(other.status, 200);
    EXPECT_FALSE(other.has_header("access-control-allow-origin"));

    auto preflight =
        request(port_, "OPTIONS", "/api/v1/does/not/exist", {{"Origin", "http://localhost:50238"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-headers"),
              "Authorization, Content-Type, Accept, Origin, X-Requested-With");
    EXPECT_EQ(preflight.body, "");

    auto foreign_preflight =
        request(port_, "OPTIONS", "/api/v1/", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign_preflight.status, 404);
}

TEST_F(Service, RedirectsCarryNoCrossOriginHeaders) {
    auto get_redirect = get("/api/v1", {{"Origin", "http://localhost:3001"}});
    EXPECT_EQ(get_redirect.status, 301);
    EXPECT_EQ(get_redirect.header("location"), "/api/v1/");
    EXPECT_FALSE(get_redirect.has_header("access-control-allow-origin"));
    auto with_query = get("/api/v1?x=1");
    EXPECT_EQ(with_query.status, 301);
    EXPECT_EQ(with_query.header("location"), "/api/v1/?x=1");
}

TEST_F(Service, UnknownPathsAndMethodsAre404Text) {
    for (auto [method, target] :
         {std::pair{"GET", "/nowhere"}, {"PATCH", "/api/v1/"}, {"DELETE", "/api/v1/"}}) {
        auto reply = request(port_, method, target, {{"Origin", "http://localhost:3001"}});
        EXPECT_EQ(reply.status, 404) << method << target;
        EXPECT_EQ(reply.body, "404 page not found");
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "http://localhost:3001");
    }
}

TEST_F(Service, TemplateFilesByExtension) {
    struct Case {
        std::string path, type, body;
    } cases[] = {
        {"/app.js", "application/javascript", "console.log(1);\n"},
        {"/app.JS", "text/plain", "shout();\n"},
        {"/style.css", "text/css", "body{}\n"},
        // The type follows the requested name, which has no extension here.
        {"/docs/", "text/plain", "<h1>docs</h1>\n"},
    };
    for (const auto& c : cases) {
        auto reply = get(kTemplate + c.path);
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.header("content-type"), c.type) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        EXPECT_TRUE(reply.has_header("last-modified"));
    }
    auto icon = get("/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body.size(), 4u);
}

TEST_F(Service, FileServerErrorsAndRedirects) {
    auto missing = get(kTemplate + "/nothing.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");

    for (std::string escape : {"/../secret.txt", "/%2e%2e/secret.txt", "/docs/../../secret.txt"}) {
        auto reply = get(kTemplate + escape);
        EXPECT_EQ(reply.status, 400) << escape;
        EXPECT_EQ(reply.body, "invalid URL path\n") << escape;
    }

    // A decoded NUL, CR or LF never reaches the file system or a header, read raw off the socket.
    for (std::string target :
         {"/%00%0d%0aSet-Cookie:%20session=attacker", "/..%00/", "/app.js%00.html",
          "/docs%0d%0aX-Injected:%201", "/%0a", "/docs/%00", "/%0d%0a%0d%0a<html>"}) {
        auto reply = exchange_raw(port_, "GET " + kTemplate + target +
                                             " HTTP/1.1\r\nHost: x\r\n"
                                             "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.body, "invalid URL path\n") << target;
        EXPECT_FALSE(reply.has_header("set-cookie")) << target;
        EXPECT_FALSE(reply.has_header("x-injected")) << target;
        EXPECT_FALSE(reply.has_header("location")) << target;
    }

    // The folder redirect is built from the path as sent, escapes kept.
    std::filesystem::create_directories(service_->dir() + "/public/template/two words");
    auto escaped = get(kTemplate + "/two%20words");
    EXPECT_EQ(escaped.status, 301);
    EXPECT_EQ(escaped.header("location"), "two%20words/");

    auto index = get(kTemplate + "/docs/index.html");
    EXPECT_EQ(index.status, 301);
    EXPECT_EQ(index.header("location"), "./");

    auto dir = get(kTemplate + "/docs");
    EXPECT_EQ(dir.status, 301);
    EXPECT_EQ(dir.header("location"), "docs/");

    auto listing = get(kTemplate + "/list/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("content-type"), "text/html; charset=utf-8");
    EXPECT_LT(listing.body.find("a.txt"), listing.body.find("b.txt"));
}

TEST_F(Service, TheGoogleKeyFileIsNeverServed) {
    namespace fs = std::filesystem;
    const std::string folder = service_->dir() + "/public/template";
    write_file(folder + "/key.json", R"({"private_key":"-----BEGIN PRIVATE KEY-----"})");
    fs::create_symlink(folder + "/key.json", folder + "/list/linked.json");
    fs::create_hard_link(folder + "/key.json", folder + "/list/hard.json");
    for (std::string path : {"/key.json", "/./key.json", "//key.json", "/list/../key.json",
                             "/list/linked.json", "/list/hard.json", "/key.json%20"}) {
        auto reply = get(kTemplate + path);
        EXPECT_NE(reply.status, 200) << path;
        EXPECT_EQ(reply.body.find("PRIVATE KEY"), std::string::npos) << path;
    }
    EXPECT_EQ(get(kTemplate + "/key.json").body, "404 page not found\n");
    EXPECT_EQ(get(kTemplate + "/key.json", {{"Range", "bytes=0-10"}}).status, 404);

    for (std::string folder_path : {"/", "/list/"}) {
        auto listing = get(kTemplate + folder_path);
        EXPECT_EQ(listing.status, 200) << folder_path;
        EXPECT_EQ(listing.body.find("key.json"), std::string::npos) << listing.body;
        EXPECT_EQ(listing.body.find("linked.json"), std::string::npos) << listing.body;
        EXPECT_EQ(listing.body.find("hard.json"), std::string::npos) << listing.body;
    }
    EXPECT_NE(get(kTemplate + "/list/").body.find("a.txt"), std::string::npos);
}

TEST_F(Service, ConditionalRangeAndHeadRequests) {
    auto full = get(kTemplate + "/digits.txt");
    ASSERT_EQ(full.status, 200);
    std::string modified = full.header("last-modified");

    auto not_modified = get(kTemplate + "/digits.txt", {{"If-Modified-Since", modified}});
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.body, "");

    auto stale =
        get(kTemplate + "/digits.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);

    // If-None-Match decides alone when sent: no answer has an entity tag, so only "*" matches.
    const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
    struct Conditional {
        std::map<std::string, std::string> headers;
        int status;
    } conditionals[] = {
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "*"}, {"If-Modified-Since", future}}, 304},
        {{{"If-None-Match", "\"a\", *"}, {"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         304},
        {{{"If-None-Match", "\"a\""}, {"If-Modified-Since", future}}, 200},
        {{{"If-Modified-Since", future}}, 304},
    };
    for (const auto& c : conditionals) {
        std::string what;
        for (const auto& [name, value] : c.headers) what += name + ": " + value + "; ";
        EXPECT_EQ(get(kTemplate + "/digits.txt", c.headers).status, c.status) << what;
        EXPECT_EQ(request(port_, "HEAD", kTemplate + "/digits.txt", c.headers).status, c.status)
            << "HEAD " << what;
    }

    struct Case {
        std::string range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
    };
    for (const auto& c : cases) {
        auto reply = get(kTemplate + "/digits.txt", {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.body, c.body) << c.range;
        EXPECT_EQ(reply.header("content-range"), c.content_range) << c.range;
    }

    // Large files and ranges of them are streamed from the file as it is.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write_file(service_->dir() + "/public/template/big.txt", big);
    EXPECT_EQ(get(kTemplate + "/big.txt").body, big);
    auto slice = get(kTemplate + "/big.txt", {{"Range", "bytes=65530-2000000"}});
    EXPECT_EQ(slice.status, 206);
    EXPECT_EQ(slice.header("content-length"), std::to_string(2000000 - 65530 + 1));
    EXPECT_TRUE(slice.body == big.substr(65530, 2000000 - 65530 + 1));
    auto head_range = request(port_, "HEAD", kTemplate + "/big.txt", {{"Range", "bytes=-5"}});
    EXPECT_EQ(head_range.status, 206);
    EXPECT_EQ(head_range.header("content-length"), "5");

    auto head = request(port_, "HEAD", kTemplate + "/digits.txt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.body, "");
}

// Every GET route answers HEAD as it answers GET, without the body.
TEST_F(Service, HeadIsAnsweredAsGetWithoutTheBody) {
    for (const std::string& target :
         std::vector<std::string>{"/api/v1/", "/healthz", "/readyz", "/docs", "/openapi.json",
                                  "/favicon.ico", kTemplate + "/digits.txt", "/api/v1/roles/",
                                  "/api/v1/roles", "/metrics", "/nowhere"}) {
        SCOPED_TRACE(target);
        auto got = get(target);
        auto head = request(port_, "HEAD", target);
        EXPECT_EQ(head.status, got.status);
        EXPECT_NE(head.status, 0);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-type"), got.header("content-type"));
        // The metrics' own figures change between the two requests.
        if (got.header("transfer-encoding").empty() && target != "/metrics") {
            EXPECT_EQ(head.header("content-length"), std::to_string(got.body.size()));
        }
    }
}

TEST_F(Service, BrokenRequestsAreRefused) {
    const std::string kChunked =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    struct Case {
        std::string raw;
        int status;
    } cases[] = {
        {"GET /api/v1/ HTTP/1.1\r\n\r\n", 400},  // no Host
        {"POST /api/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         400},
        {"GET /api/v1/ HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400},
        {"POST /api/v1/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET /api/v1/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        // Chunk framing that ends in a bare LF is refused at once, not at the deadline.
        {kChunked + "2\r\nab\r\n0\n\r\n", 400},
        {kChunked + "2\r\nab\r\n0\n\n", 400},
        {kChunked + "2\r\nab\r\n0\r\n\n", 400},
        {kChunked + "2\nab\r\n0\r\n\r\n", 400},
        {kChunked + "2\r\nab\n0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        auto reply = exchange_raw(port_, c.raw);
        EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 60);
    }
    // A LF inside chunk data is data: the body reaches the route.
    auto data_lf = exchange_raw(port_, kChunked + "3\r\na\nb\r\n0\r\n\r\n");
    EXPECT_NE(data_lf.status, 0);
    EXPECT_NE(data_lf.body.find("\"meta\""), std::string::npos) << data_lf.body;
    // A NUL inside a header value.
    std::string nul = "GET /api/v1/ HTTP/1.1\r\nHost: x\r\nX-A: a";
    nul += '\0';
    nul += "b\r\n\r\n";
    EXPECT_EQ(exchange_raw(port_, nul).status, 400);
    // The server still answers afterwards.
    EXPECT_EQ(get("/api/v1/").status, 200);
}

TEST_F(Service, KeepAliveAndContinue) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_all(fd, "GET /api/v1/ HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_reply(fd).status, 200);
    }
    ASSERT_TRUE(send_all(fd,
                         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nExpect: "
                         "100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(read_reply(fd).status, 100);
    ASSERT_TRUE(send_all(fd, "{}"));
    auto login = read_reply(fd);
    EXPECT_NE(login.status, 100);
    EXPECT_NE(login.body.find("\"meta\""), std::string::npos);
    // No route takes the body: the answer comes at once, without asking for it.
    ASSERT_TRUE(send_all(
        fd,
        "POST /api/v1/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(read_reply(fd).status, 404);  // no POST route on the index
    ::close(fd);
}

TEST_F(Service, GuardedRoutesRefuseAMissingTokenBeforeTheBody) {
    for (const char* target : {"/api/v1/prop/", "/api/v1/prop/?token=not.a.token"}) {
        SCOPED_TRACE(target);
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        timeval limit{10, 0};  // a server waiting for the body fails here instead of hanging
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(send_all(fd, std::string("POST ") + target +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                     "boundary=b\r\nContent-Length: 31457280\r\n\r\n"));
        auto reply = read_reply(fd);
        ::close(fd);
        EXPECT_EQ(reply.status, 401);
        EXPECT_NE(reply.body.find("\"code\":401"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("connection"), "close");
    }
}

TEST_F(Service, HugeBodiesAreRefusedBeforeBuffering) {
    long before = rss_kib(service_->pid());
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const std::size_t size = 40u * 1024 * 1024;
    std::string head =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    ASSERT_TRUE(send_all(fd, head));
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 40; ++i) {
        if (!send_all(fd, chunk)) break;  // the server may close early
    }
    auto reply = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(
        reply.body,
        R"({"meta":{"code":400,"status":"Error","message":"request body too large","is_paginated":false},"pagination":null,"data":null})");
    long after = rss_kib(service_->pid());
    EXPECT_LT(after - before, 40 * 1024) << "RSS grew from " << before << " to " << after << " KiB";

    // A chunk that would pass the limit is refused as soon as its size is read.
    auto chunked = exchange_raw(port_,
                                "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                "chunked\r\n\r\n2000001\r\nyyyy");
    EXPECT_EQ(chunked.status, 400);
    EXPECT_NE(chunked.body.find("request body too large"), std::string::npos);
}

TEST_F(Service, RequestLogMasksTokens) {
    get("/api/v1/?page=1&token=very.secret.value");
    auto stop_status = service_->stop(SIGTERM);
    EXPECT_EQ(stop_status, 0);
    std::string log = service_->out();
    EXPECT_NE(log.find("/api/v1/?page=1&token=***"), std::string::npos) << log;
    EXPECT_EQ(log.find("very.secret.value"), std::string::npos);
    EXPECT_NE(log.find("Starting the application..."), std::string::npos);
}
