// Answers whose body comes in pieces, over loopback: chunked on HTTP/1.1 and whole, raw until
// close on HTTP/1.0, head only for HEAD, cut short (never ended) when a piece fails, and what
// the rest holds let go however the answer ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "doubles/running_server.hpp"
#include "http/envelope.hpp"
#include "http/middleware.hpp"
#include "log/lines.hpp"
#include "support/http_client.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Counts how many rests were let go.
struct Release {
    std::shared_ptr<std::atomic<int>> count;
    // count is null between make_shared and the assignment in the handler, hence the check. It is
    // atomic because a server thread raises it while the test thread reads it.
    ~Release() {
        if (count) ++*count;
    }
};

// `pieces` after "first", then the end; a failure instead of the end when `fail_at_end`.
http::Handler pieces_handler(std::vector<std::string> pieces, bool fail_at_end,
                             std::shared_ptr<std::atomic<int>> released) {
    return [=](http::Context& ctx) {
        ctx.response.text(200, "text/plain", "first");
        auto left = std::make_shared<std::vector<std::string>>(pieces);
        // Held through a shared_ptr so that copies of the callable below share one Release, whose
        // destructor then counts once, when the last copy is gone.
        auto release = std::make_shared<Release>();
        release->count = released;
        ctx.response.rest = [left, release, fail_at_end,
                             next = std::size_t{0}]() mutable -> Result<std::string> {
            // With {"-second", "-third"} the calls give "-second", "-third" and then an empty
            // string, which marks the end. With fail_at_end the call after the last piece returns
            // a failure instead, so the end is not signalled.
            if (next < left->size()) return (*left)[next++];
            if (fail_at_end) return fail("the store went away");
            return std::string();
        };
    };
}

class BodyPieces : public ::testing::Test {
  protected:
    void SetUp() override {
        // logged() searches for JSON fields, so this must be set before the first request. The
        // setting is not tied to the fixture, so TearDown has to put it back to text.
        log::set_format(log::Format::json);
        http::Router router;
        router.use(http::request_logger([this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines += line;
        }));
        auto whole = pieces_handler({"-second", "-third"}, false, released);
        router.add("GET", "/pieces", {whole});
        router.add("HEAD", "/pieces", {whole});
        router.add("GET", "/cut", {pieces_handler({"-second"}, true, released)});
        // The rest would come to 4096 pieces of 65536 bytes, 256 MiB, so a client that closes
        // after its first read does so while the server is still sending.
        router.add("GET", "/endless", {[this](http::Context& ctx) {
                       ctx.response.text(200, "text/plain", "first");
                       auto release = std::make_shared<Release>();
                       release->count = released;
                       // Far more than the socket buffers hold.
                       ctx.response.rest = [release, left = 4096]() mutable -> Result<std::string> {
                           if (left-- == 0) return std::string();
                           return std::string(65536, 'x');
                       };
                   }});
        router.add("GET", "/small", {[](http::Context& ctx) {
                       http::SuccesResponses(ctx, 200, "Success", "ok", false);
                   }});
        server = std::make_unique<doubles::RunningServer>(std::move(router));
    }

    void TearDown() override {
        // The logger callback reaches lines and lines_mutex through this, so the server must be
        // gone before they are.
        server.reset();
        log::set_format(log::Format::text);
    }

    // Waits (bounded) for a request line naming `path` (and `bytes`, when given).
    bool logged(const std::string& path, std::optional<std::uint64_t> bytes = std::nullopt) {
        std::string wanted = "\"target\":\"" + path + "\"";
        // The comma after the number keeps 18 from matching 180.
        std::string size = bytes ? "\"bytes\":" + std::to_string(*bytes) + "," : "";
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(lines_mutex);
                auto at = lines.find(wanted);
                if (at != std::string::npos) {
                    auto end = lines.find('\n', at);
                    // The search runs from the target field to the end of its line, so bytes must
                    // be logged after target. A wrong size in the first matching line gives false
                    // at once, without further waiting.
                    return lines.substr(at, end - at).find(size) != std::string::npos;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits (bounded) for the server to let go of `expected` rests in all.
    bool released_reaches(int expected) {
        // Waits up to about five seconds, since the count can rise after the client has its whole
        // answer. The equality below also fails if more rests than expected were let go.
        for (int i = 0; i < 500 && *released < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return *released == expected;
    }

    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
    std::mutex lines_mutex;
    std::string lines;  // the request log
    std::unique_ptr<doubles::RunningServer> server;
};

TEST_F(BodyPieces, Http11IsChunkedWholeAndKeepsTheConnection) {
    int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = read_reply(fd);
    // A second request on the same socket can be answered properly only if the first body was
    // ended and the connection stayed open.
    ASSERT_TRUE(send_all(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(answer.has_header("content-length"));
    EXPECT_TRUE(answer.complete);
    // 5 bytes of "first", 7 of "-second" and 6 of "-third" make the 18 looked for in the log.
    EXPECT_EQ(answer.body, "first-second-third");
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(released_reaches(1));
    // The request line counts the whole body, written once the last piece is out.
    EXPECT_TRUE(logged("/pieces", 18)) << lines;
}

TEST_F(BodyPieces, Http10GetsTheBodyUntilClose) {
    auto answer = exchange_raw(server->port(), "GET /pieces HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.has_header("transfer-encoding"));
    EXPECT_FALSE(answer.has_header("content-length"));
    EXPECT_EQ(answer.body, "first-second-third");
    EXPECT_TRUE(released_reaches(1));
}

// The handler is the one GET uses, so it sets a rest although no body may be sent; that rest has
// to be let go all the same.
TEST_F(BodyPieces, HeadGetsTheHeadAndTheRestIsLetGo) {
    auto answer = exchange_raw(server->port(), "HEAD /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(answer.body.empty());
    EXPECT_TRUE(released_reaches(1));
}

TEST_F(BodyPieces, FailedPieceCutsTheAnswerShort) {
    auto answer = request(server->port(), "GET", "/cut");
    // The 200 went out before the piece failed and cannot be taken back, so the missing end of the
    // body is what tells the client. The log counts what was sent: 5 + 7 = 12 bytes.
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.complete);
    EXPECT_EQ(answer.body, "first-second");
    EXPECT_TRUE(released_reaches(1));
    EXPECT_TRUE(logged("/cut", 12)) << lines;
}

TEST_F(BodyPieces, ClientLeavingEarlyLetsTheRestGo) {
    int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    char head[256];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
    ::close(fd);
    EXPECT_TRUE(released_reaches(1));
    // No byte count is asked for, because how much went out before the close depends on the socket
    // buffers.
    EXPECT_TRUE(logged("/endless")) << "logged when let go";
}

}  // namespace
