// Connections under pressure: the cap on open connections and each address's share of it,
// running out of descriptors, the first-byte and head deadlines, idle memory, and answer
// headers that could split a response.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "doubles/running_server.hpp"
#include "http/server.hpp"
#include "support/held_requests.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw;
using namespace lw::test;
using namespace std::chrono_literals;

namespace {

// True when the peer closed the connection within `wait` (EOF or reset, no bytes).
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// CPU seconds the process has used (user + system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

HttpReply get_index_eventually(int port) {
    HttpReply reply;
    for (int i = 0; i < 100 && reply.status == 0; ++i) {
        reply = request(port, "GET", "/api/v1/");
        if (reply.status == 0) std::this_thread::sleep_for(50ms);
    }
    return reply;
}

void raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

http::Router holding_router(HeldRequests& holds) {
    http::Router router;
    router.add("GET", "/", {[](http::Context& ctx) { ctx.response.body = "ok"; }});
    router.add("GET", "/hold", {[&holds](http::Context& ctx) {
                   holds.hold();
                   ctx.response.body = "released";
               }});
    return router;
}

}  // namespace

TEST(AnswerHeaders, AValueThatCouldSplitTheAnswerGivesA500) {
    struct Case {
        std::string name, value;
    } cases[] = {
        {"X-Next", "a\r\nSet-Cookie: session=attacker"},
        {"X-Next", "a\nSet-Cookie: session=attacker"},
        {"X-Next", std::string("a\0b", 3)},
        {"Set-Cookie: session", "attacker"},
        {"X Next", "a"},
        {"", "a"},
    };
    http::Router router;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        router.add("GET", "/h" + std::to_string(i), {[c = cases[i]](http::Context& ctx) {
                       ctx.response.set_header(c.name, c.value);
                       ctx.response.body = "body";
                   }});
    }
    router.add("GET", "/fine",
               {[](http::Context& ctx) { ctx.response.set_header("X-Fine", "a:b; c=\"d\"\t e"); }});
    doubles::RunningServer s(router);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto reply =
            exchange_raw(s.port(), "GET /h" + std::to_string(i) +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.status, 500) << i;
        EXPECT_EQ(reply.body, "") << i;
        EXPECT_FALSE(reply.has_header("set-cookie")) << i;
        EXPECT_FALSE(reply.has_header("x-next")) << i;
    }
    EXPECT_EQ(request(s.port(), "GET", "/fine").header("x-fine"), "a:b; c=\"d\"\t e");
}

TEST(ConnectionLimits, AtTheCapIdleConnectionsMakeRoomOldestFirstAndBusyOnesDoNot) {
    HeldRequests holds;
    http::ServerOptions options;
    options.max_connections = 3;
    options.connections_per_address_percent = 100;
    doubles::RunningServer s(holding_router(holds), options);
    ReleasedAtExit released{holds};

    // Each answered once, in this order: the first has waited longest since.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect_loopback(s.port()));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(send_all(held.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_reply(held.back()).status, 200);
    }
    // From another address: 127.0.0.1 holds its whole share.
    int newcomer = connect_loopback(s.port(), "127.0.0.2");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_by_peer(held[0], 5000ms));
    ::close(held[0]);
    held[0] = newcomer;
    ASSERT_TRUE(send_all(newcomer, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_reply(newcomer).status, 200);

    // Every connection has a request in progress: a new one is closed, none of them.
    for (int fd : held) ASSERT_TRUE(send_all(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(holds.wait_for_held(3));
    int refused = connect_loopback(s.port(), "127.0.0.3");
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closed_by_peer(refused, 5000ms));
    ::close(refused);
    holds.release();
    for (int fd : held) EXPECT_EQ(read_reply(fd).status, 200);

    // Idle again, so a new client is served.
    EXPECT_EQ(request(s.port(), "GET", "/").status, 200);
    for (int fd : held) ::close(fd);
}

TEST(ConnectionLimits, AnAddressAtItsShareIsRefusedWhileAnotherIsServed) {
    HeldRequests holds;
    http::ServerOptions options;
    options.max_connections = 10;
    options.connections_per_address_percent = 20;  // two connections per address
    doubles::RunningServer s(holding_router(holds), options);

    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect_loopback(s.port(), "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(send_all(held.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_reply(held.back()).status, 200);
    }
    int over = connect_loopback(s.port(), "127.0.0.2");
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_peer(over, 5000ms));
    ::close(over);

    EXPECT_EQ(request(s.port(), "GET", "/").status, 200);  // from 127.0.0.1
    // The two within the share were left alone.
    for (int fd : held) {
        ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_reply(fd).status, 200);
    }
    // Once one of them goes, the address has a place again.
    ::close(held.back());
    held.pop_back();
    HttpReply reply;
    for (int i = 0; i < 100 && reply.status != 200; ++i) {
        reply = request(s.port(), "GET", "/", {}, "", "127.0.0.2");
        if (reply.status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply.status, 200);
    for (int fd : held) ::close(fd);
}

// The settings reach the server: 20 % of 10 is two connections per address.
TEST(ConnectionLimits, TheBinaryTakesTheShareFromItsSettings) {
    auto service = started_service(
        {{"HTTP_MAX_CONNECTIONS", "10"}, {"HTTP_CONNECTIONS_PER_ADDRESS_PERCENT", "20"}});
    ASSERT_NE(service, nullptr);
    const int port = service->port();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect_loopback(port, "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(send_all(held.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_reply(held.back()).status, 200);
    }
    int over = connect_loopback(port, "127.0.0.2");
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_peer(over, 5000ms));
    ::close(over);
    EXPECT_EQ(request(port, "GET", "/healthz").status, 200);
    for (int fd : held) ::close(fd);
}

TEST(ConnectionLimits, AServerFullOfIdleConnectionsFromOneAddressServesAnother) {
    HeldRequests holds;
    http::ServerOptions options;
    options.max_connections = 4;
    options.connections_per_address_percent = 100;
    doubles::RunningServer s(holding_router(holds), options);

    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_loopback(s.port(), "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(send_all(held.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_reply(held.back()).status, 200);
    }
    EXPECT_EQ(request(s.port(), "GET", "/").status, 200);  // from 127.0.0.1
    EXPECT_TRUE(closed_by_peer(held[0], 5000ms));          // the one idle longest
    for (std::size_t i = 1; i < held.size(); ++i) {
        ASSERT_TRUE(send_all(held[i], "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_reply(held[i]).status, 200) << i;
    }
    for (int fd : held) ::close(fd);
}

TEST(ConnectionLimits, AConnectionThatSendsNothingIsClosedAfterTheFirstByteDeadline) {
    HeldRequests holds;
    http::ServerOptions options;
    options.first_byte_timeout = 1s;
    options.idle_timeout = 30s;
    doubles::RunningServer s(holding_router(holds), options);

    int kept = connect_loopback(s.port());
    ASSERT_TRUE(send_all(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(read_reply(kept).status, 200);
    int silent = connect_loopback(s.port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_peer(silent, 10000ms));
    // Between requests the idle timeout applies, not the first-byte one.
    EXPECT_FALSE(closed_by_peer(kept, 500ms));
    ASSERT_TRUE(send_all(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_reply(kept).status, 200);
    ::close(kept);
    ::close(silent);
}

TEST(ConnectionLimits, AHeadMustArriveWithinItsDeadlineWhileIdleConnectionsWait) {
    http::Router router;
    router.add("GET", "/", {[](http::Context& ctx) { ctx.response.body = "ok"; }});
    http::ServerOptions options;
    options.head_timeout = 1s;
    options.idle_timeout = 30s;
    doubles::RunningServer s(router, options);

    int idle = connect_loopback(s.port());
    int slow = connect_loopback(s.port());
    ASSERT_TRUE(send_all(slow, "GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes its head
    EXPECT_TRUE(closed_by_peer(slow, 10000ms));
    EXPECT_FALSE(closed_by_peer(idle, 500ms));  // past the head deadline, still open
    ASSERT_TRUE(send_all(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_reply(idle).status, 200);
    ::close(idle);
    ::close(slow);
}

// The service binary with few descriptors: once they are used up it waits instead of
// spinning, and serves again as soon as connections close.
TEST(ConnectionLimits, RunningOutOfDescriptorsNeitherSpinsNorStops) {
    raise_descriptor_limit();
    int port = free_port();
    ServiceProcess service({{"MAIN_PORT", std::to_string(port)}, {"MAIN_MODE", "release"}});
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);  // inherited by the child only while it starts
    bool started = service.start(port);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << service.err();

    std::vector<int> held;
    for (int i = 0; i < 120; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    double before = cpu_seconds(service.pid());
    std::this_thread::sleep_for(2s);
    double used = cpu_seconds(service.pid()) - before;
    EXPECT_LT(used, 0.5) << "the server spun for " << used << " s of CPU in 2 s";

    for (int fd : held) ::close(fd);
    EXPECT_EQ(get_index_eventually(port).status, 200);
}

TEST(ConnectionLimits, IdleConnectionsHoldLittleMemory) {
    raise_descriptor_limit();
    auto service = started_service({});
    ASSERT_NE(service, nullptr);
    const int port = service->port();
    // Warm up the paths a request takes, so the figure below is the connections' alone.
    EXPECT_EQ(request(port, "GET", "/api/v1/").status, 200);
    long before = rss_kib(service->pid());
    std::vector<int> held;
    for (int i = 0; i < 800; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) held.push_back(fd);
    }
    EXPECT_EQ(request(port, "GET", "/api/v1/").status, 200);  // all accepted by now
    long grown = rss_kib(service->pid()) - before;
    // A 16 KiB buffer each would be 12.5 MiB; what is left is socket and session state.
    EXPECT_LT(grown, 8 * 1024) << "800 idle connections took " << grown << " KiB";
    for (int fd : held) ::close(fd);
}
