// Connections under pressure: the cap on open connections, running out of descriptors,
// the head deadline, idle memory, and answer headers that could split a response.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "doubles/running_server.hpp"
#include "http/server.hpp"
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

TEST(ConnectionLimits, OverTheCapNewConnectionsAreClosedAtOnce) {
    http::Router router;
    router.add("GET", "/", {[](http::Context& ctx) { ctx.response.body = "ok"; }});
    http::ServerOptions options;
    options.max_connections = 3;
    doubles::RunningServer s(router, options);

    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_loopback(s.port()));
    for (int fd : held) ASSERT_GE(fd, 0);
    // The held connections are still served.
    ASSERT_TRUE(send_all(held[0], "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_reply(held[0]).status, 200);

    int extra = connect_loopback(s.port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closed_by_peer(extra, 5000ms));
    ::close(extra);

    ::close(held.back());
    held.pop_back();
    HttpReply reply;
    for (int i = 0; i < 100 && reply.status != 200; ++i) {
        reply = request(s.port(), "GET", "/");
        if (reply.status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply.status, 200);
    for (int fd : held) ::close(fd);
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
