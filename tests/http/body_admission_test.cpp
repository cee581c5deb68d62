// What the server reads before a route runs: the route comes from the head, so a request
// refused there never has its body read; bodies are capped by what the route takes and by a
// budget over all requests; each kind of work has its own bounded pool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "doubles/running_server.hpp"
#include "http/envelope.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/held_requests.hpp"
#include "support/http_client.hpp"

using namespace lw;
using namespace lw::test;

namespace {

constexpr const char* kBusyBody =
    R"({"meta":{"code":503,"status":"Error","message":"Server busy, try again later","is_paginated":false},"pagination":null,"data":null})";

// A connection whose reads give up after a generous time: a server that waits for a body
// nobody sends fails the test instead of hanging it.
int connect_with_deadline(int port) {
    int fd = connect_loopback(port);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

std::string head(const std::string& method, const std::string& target, std::size_t length,
                 const std::string& extra = "") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "\r\n";
}

void answer_size(http::Context& ctx) {
    ctx.response.body = std::to_string(ctx.request.body.size());
}

// "Bearer ok" passes; the guard in the chain refuses anything else, as the service's do.
bool token_ok(const http::Request& request) {
    return request.header("Authorization").value_or("") == "Bearer ok";
}

http::Router admission_router(HeldRequests& holds) {
    http::Router router;
    auto guard = [](http::Context& ctx) {
        if (token_ok(ctx.request)) return;
        ctx.response.text(401, "text/plain", "no token");
        ctx.abort();
    };
    router.add("POST", "/guarded", {guard, answer_size},
               http::RouteOptions{.name = "guarded", .head_check = token_ok});
    router.add("POST", "/plain", {answer_size}, http::RouteOptions{.name = "plain"});
    router.add("POST", "/file", {answer_size},
               http::RouteOptions{.name = "file", .takes_file = true});
    router.add("GET", "/hold", {[&holds](http::Context& ctx) {
                   holds.hold();
                   ctx.response.body = "released";
               }});
    for (auto [path, work] :
         {std::pair{"/cpu", http::Work::kCpu}, std::pair{"/outgoing", http::Work::kOutgoing},
          std::pair{"/inline", http::Work::kInline}}) {
        router.add("GET", path, {[](http::Context& ctx) { ctx.response.body = "ok"; }},
                   http::RouteOptions{.name = path, .work = work});
    }
    return router;
}

http::ServerOptions small_options() {
    auto options = doubles::RunningServer::default_options();
    options.body_limit = 1000;
    options.file_body_limit = 100'000;
    return options;
}

}  // namespace

TEST(BodyAdmission, AnswersFromTheHeadLeaveTheBodyUnread) {
    HeldRequests holds;
    ReleasedAtExit released{holds};
    doubles::RunningServer s(admission_router(holds), small_options());
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    const std::size_t declared = 50'000;  // never sent
    const std::vector<Case> cases = {
        {"no such route", head("POST", "/nowhere", declared), 404},
        {"a trailing slash to drop", head("POST", "/guarded/", declared), 307},
        {"no token", head("POST", "/guarded", declared), 401},
        {"a wrong token", head("POST", "/guarded", declared, "Authorization: Bearer no\r\n"), 401},
        {"chunked, no token",
         "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_with_deadline(s.port());
        ASSERT_TRUE(send_all(fd, c.head));
        EXPECT_EQ(read_reply(fd).status, c.status);
        EXPECT_TRUE(closed_by_peer(fd)) << "the unread body must end the connection";
        ::close(fd);
    }
    // With the token the body is read, and a bodiless refusal keeps the connection.
    int fd = connect_with_deadline(s.port());
    ASSERT_TRUE(
        send_all(fd, head("POST", "/guarded", 5, "Authorization: Bearer ok\r\n") + "hello"));
    auto reply = read_reply(fd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "5");
    ASSERT_TRUE(send_all(fd, head("POST", "/guarded", 0)));
    EXPECT_EQ(read_reply(fd).status, 401);
    ASSERT_TRUE(send_all(fd, head("POST", "/guarded", 2, "Authorization: Bearer ok\r\n") + "hi"));
    EXPECT_EQ(read_reply(fd).body, "2");
    ::close(fd);
}

TEST(BodyAdmission, OnlyMultipartBodiesOnFileRoutesPassTheSmallLimit) {
    HeldRequests holds;
    ReleasedAtExit released{holds};
    doubles::RunningServer s(admission_router(holds), small_options());
    const std::string multipart = "multipart/form-data; boundary=x";
    struct Case {
        const char* target;
        std::string content_type;
        std::size_t size;
        int status;
    };
    const std::vector<Case> cases = {
        {"/plain", "application/json", 1000, 200},
        {"/plain", "application/json", 1001, 400},
        {"/plain", multipart, 1001, 400},
        {"/plain", "application/x-www-form-urlencoded", 1001, 400},
        {"/file", multipart, 50'000, 200},
        {"/file", multipart, 100'001, 400},
        {"/file", "application/x-www-form-urlencoded", 1001, 400},
        {"/file", "application/json", 1001, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.content_type + " " + std::to_string(c.size));
        auto reply = request(s.port(), "POST", c.target, {{"Content-Type", c.content_type}},
                             std::string(c.size, 'a'));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 400) {
            EXPECT_NE(reply.body.find("request body too large"), std::string::npos);
        }
    }
    // A chunked body is held to the same limit as it arrives.
    auto chunked =
        exchange_raw(s.port(),
                     "POST /plain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "7d0\r\n" +
                         std::string(2000, 'a') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 400);
}

TEST(BodyAdmission, BodiesPastTheMemoryBudgetWaitForOthersToFinish) {
    HeldRequests holds;
    ReleasedAtExit released{holds};
    auto options = small_options();
    options.body_limit = 2000;
    options.body_bytes_in_flight = 1000;
    doubles::RunningServer s(admission_router(holds), options);

    // A body still arriving holds its share of the budget: "100 Continue" comes once it is
    // reserved.
    int slow = connect_with_deadline(s.port());
    ASSERT_TRUE(send_all(slow, head("POST", "/plain", 800, "Expect: 100-continue\r\n")));
    ASSERT_EQ(read_reply(slow).status, 100);
    ASSERT_TRUE(send_all(slow, std::string(10, 'a')));
    auto refused = request(s.port(), "POST", "/plain", {}, std::string(800, 'b'));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.body, kBusyBody);
    // A body that fits beside it is read.
    EXPECT_EQ(request(s.port(), "POST", "/plain", {}, std::string(200, 'b')).body, "200");

    ASSERT_TRUE(send_all(slow, std::string(790, 'a')));
    auto finished = read_reply(slow);
    EXPECT_EQ(finished.status, 200);
    EXPECT_EQ(finished.body, "800");
    ::close(slow);

    // Once it is done the budget is free again; a body larger than the whole budget is taken
    // when nothing else is held.
    EXPECT_EQ(request(s.port(), "POST", "/plain", {}, std::string(800, 'b')).status, 200);
    EXPECT_EQ(request(s.port(), "POST", "/plain", {}, std::string(1500, 'c')).body, "1500");
}

TEST(BodyAdmission, AFullPoolAnswersBusyAtOnceWhileTheOthersServe) {
    HeldRequests holds;
    ReleasedAtExit released{holds};
    auto options = small_options();
    options.worker_threads = 1;
    options.cpu_threads = 1;
    options.outgoing_threads = 1;
    options.queue_per_thread = 0;
    doubles::RunningServer s(admission_router(holds), options);

    int held = connect_with_deadline(s.port());
    ASSERT_TRUE(send_all(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(holds.wait_for_held(1));

    auto busy = request(s.port(), "GET", "/hold");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_EQ(busy.body, kBusyBody);
    for (const char* other : {"/cpu", "/outgoing", "/inline"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(request(s.port(), "GET", other).status, 200);
    }

    holds.release();
    auto reply = read_reply(held);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "released");
    ::close(held);
    // The worker counts as busy until its job has returned, a moment after its answer is out.
    int status = 0;
    for (int i = 0; i < 200 && status != 200; ++i) {
        status = request(s.port(), "GET", "/hold").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200);
}
