// Waiting on a client library's socket through an event loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "store/socket_wait.hpp"

using namespace lw;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;

namespace {

// Whether the socket became readable before `limit`, awaited on `loop`'s thread.
bool awaited_readable(net::io_context& loop, store::SocketWaiter& waiter, int fd,
                      std::chrono::milliseconds limit) {
    auto wait = [&]() -> Awaitable<bool> {
        co_return co_await waiter.wait(fd, POLLIN, Clock::now() + limit);
    };
    return net::co_spawn(loop, wait(), net::use_future).get();
}

}  // namespace

// The loop learns of readiness by its edge. Here the loop's thread takes the edge while no wait
// is queued (as another I/O thread may between a library's last read and its wait): the wait
// must still see the data that is there (the loop re-arms the socket when a wait is queued),
// not sleep to its deadline.
TEST(SocketWaiter, DataThatCameBeforeTheWaitEndsItAtOnce) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::io_context loop;
    auto work = net::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    store::SocketWaiter waiter;
    char byte = 0;

    // A first wait registers the socket with the loop.
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    EXPECT_TRUE(awaited_readable(loop, waiter, fds[0], std::chrono::seconds(5)));
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);

    // The loop's thread sits in epoll_wait with nothing queued for the socket.
    ASSERT_EQ(::write(fds[1], "b", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = Clock::now();
    EXPECT_TRUE(awaited_readable(loop, waiter, fds[0], std::chrono::seconds(3)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the wait ran to its deadline";

    waiter.forget();
    work.reset();
    runner.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// A client library closes its socket itself when the server has gone, while the socket is
// still watched; the number is then free, and the next socket opened (another session's) may
// get it. Letting go of the old watch must not end the watch of that new socket.
TEST(SocketWaiter, ASocketClosedUnderTheWatchLeavesItsNumbersNextOwnerWatched) {
    net::io_context loop;
    auto work = net::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    char byte = 0;

    int first[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    store::SocketWaiter gone;
    ASSERT_EQ(::write(first[1], "a", 1), 1);
    EXPECT_TRUE(awaited_readable(loop, gone, first[0], std::chrono::seconds(5)));
    ASSERT_EQ(::read(first[0], &byte, 1), 1);
    const int number = first[0];
    ::close(first[0]);  // as the library does on reading the end of the stream

    int second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    ASSERT_EQ(second[0], number) << "the new socket should take the lowest free number";
    store::SocketWaiter next;
    auto wait = [&]() -> Awaitable<bool> {
        co_return co_await next.wait(second[0], POLLIN, Clock::now() + std::chrono::seconds(3));
    };
    auto woke = net::co_spawn(loop, wait(), net::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the wait is queued
    gone.forget();  // the old session is mended or dropped
    ASSERT_EQ(::write(second[1], "b", 1), 1);
    EXPECT_TRUE(woke.get()) << "the new socket's wait ran to its deadline";

    next.forget();
    work.reset();
    runner.join();
    ::close(first[1]);
    ::close(second[0]);
    ::close(second[1]);
}
