// An in-process server: crash recovery and draining of in-flight requests on stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "doubles/running_server.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

using namespace lw;
using namespace lw::test;

// The callback given to crash_recovery does nothing, so the reply alone shows the crash: status
// 500 and an empty body, without the exception's text. The second request proves that the server
// outlived the first.
TEST(InProcess, ThrowingHandlerGives500AndServingGoesOn) {
    http::Router router;
    router.use(http::crash_recovery([](std::string_view) {}));
    router.add("GET", "/boom", {[](http::Context&) -> void { throw std::runtime_error("boom"); }});
    router.add("GET", "/ok", {[](http::Context& ctx) { ctx.response.body = "fine"; }});
    doubles::RunningServer s(router);
    auto boom = request(s.port(), "GET", "/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "");
    auto ok = request(s.port(), "GET", "/ok");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "fine");
}

TEST(InProcess, StopLetsInFlightRequestsFinish) {
    http::Router router;
    std::atomic<bool> entered{false};
    router.add("GET", "/slow", {[&](http::Context& ctx) {
                   entered = true;
                   // The sleep outlasts the moment entered turns true by far, and the main thread
                   // looks every 10 ms, so stop() is called while this request is still in flight.
                   std::this_thread::sleep_for(std::chrono::milliseconds(700));
                   ctx.response.body = "done";
               }});
    doubles::RunningServer s(router);
    int port = s.port();
    HttpReply reply;
    std::thread client([&] { reply = request(port, "GET", "/slow"); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int idle = connect_loopback(port);  // an idle keep-alive connection must not hold the stop
    s.stop();
    // The client thread writes reply without a lock, so it may be read only after this join.
    client.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
    // Once stop() has returned, a new connection to the port must fail.
    EXPECT_EQ(connect_loopback(port), -1);
    ::close(idle);
}
