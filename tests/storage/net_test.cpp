// The outgoing HTTP wrapper: limits that hold for every call.
#include <gtest/gtest.h>

#include "doubles/running_server.hpp"
#include "net/http_client.hpp"
#include "storage/s3.hpp"

using namespace lw;

namespace {

// Each test starts its own server from routes() and calls it over the loopback address, so the
// wrapper is exercised on real connections.
class OutgoingHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { net::global_init(); }

    static http::Router routes() {
        http::Router router;
        // Points at /big, so a followed redirect would show up as status 200 with a body full of b
        // instead of 301 with none.
        router.add("GET", "/moved", {[](http::Context& ctx) {
                       ctx.response.status = 301;
                       ctx.response.set_header("Location", "/big");
                   }});
        // 200 KiB is 204,800 bytes, well over the 65,536 that are kept.
        router.add("GET", "/big", {[](http::Context& ctx) {
                       ctx.response.text(200, "text/plain", std::string(200 * 1024, 'b'));
                   }});
        // Answers with the size and hash because an echoed body of several MiB would itself be cut
        // on the way back.
        router.add("PUT", "/echo", {[](http::Context& ctx) {
                       ctx.response.text(200, "text/plain",
                                         std::to_string(ctx.request.body.size()) + " " +
                                             storage::sha256_hex(ctx.request.body));
                   }});
        router.add("POST", "/echo", {[](http::Context& ctx) {
                       ctx.response.text(200, "text/plain", ctx.request.body);
                   }});
        return router;
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

    static net::OutgoingRequest call(std::string method, std::string url,
                                     std::string_view body = {}) {
        net::OutgoingRequest request;
        request.method = std::move(method);
        request.url = std::move(url);
        request.body = body;
        return request;
    }

    doubles::RunningServer server_{routes()};
};

TEST_F(OutgoingHttp, RedirectsAreNotFollowed) {
    auto reply = net::perform(call("GET", url("/moved")));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 301);
    EXPECT_EQ(reply->body, "");
}

TEST_F(OutgoingHttp, OnlyTheFirst64KiBOfABodyAreKept) {
    auto reply = net::perform(call("GET", url("/big")));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    // Reaching the cap is not an error: the call succeeds, keeps its status and drops the rest.
    EXPECT_EQ(reply->body, std::string(net::kMaxResponseBody, 'b'));
}

TEST_F(OutgoingHttp, BodiesArriveWhole) {
    std::string body(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide power-of-two buffer sizes, so a
    // lost or swapped block changes the hash. It also contains zero bytes, which would expose text
    // handling.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    auto put = net::perform(call("PUT", url("/echo"), body));
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_EQ(put->body, std::to_string(body.size()) + " " + storage::sha256_hex(body));
    auto post = net::perform(call("POST", url("/echo"), "a=1&b=2"));
    ASSERT_TRUE(post.ok()) << post.error();
    EXPECT_EQ(post->body, "a=1&b=2");
}

TEST_F(OutgoingHttp, OtherSchemesAndMethodsAreRefused) {
    for (const char* other : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto reply = net::perform(call("GET", other));
        ASSERT_FALSE(reply.ok()) << other;
        // Checking the wording separates a refused scheme from a missing file or a failed
        // connection, which would also be errors.
        EXPECT_NE(reply.error().find("protocol"), std::string::npos) << reply.error();
    }
    // An HTTP error status alone would not make the result fail, as the 301 above shows, so this
    // refusal comes from perform itself.
    EXPECT_FALSE(net::perform(call("DELETE", url("/echo"))).ok());
}

}  // namespace
