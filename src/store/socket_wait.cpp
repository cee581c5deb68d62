#include "store/socket_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace lw::store {

namespace {
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kSendSlice = std::chrono::milliseconds(10);
}  // namespace

bool wait_socket(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The timer and the wait complete on the coroutine's executor, one after the other.
struct SocketWaiter::Race {
    bool settled = false;
    bool timed_out = false;
};

Awaitable<bool> SocketWaiter::wait(int fd, short events, Clock::time_point deadline) {
    if (blocking_allowed()) co_return wait_socket(fd, events, deadline);
    auto executor = co_await net::this_coro::executor;
    auto& loop = static_cast<net::io_context&>(net::query(executor, net::execution::context));
    if (!descriptor_ || loop_ != &loop || fd_ != fd) {
        forget();
        // The loop watches a duplicate: the library closes its own number by itself when the
        // server has gone, and that number may then be another session's socket, whose watch
        // letting go of ours would end. The duplicate stays this socket's until forget().
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) co_return false;
        descriptor_.emplace(loop, own);
        loop_ = &loop;
        fd_ = fd;
    }
    auto race = std::make_shared<Race>();
    // A send waits for room in slices, and the caller reads what came meanwhile before each
    // new try.
    bool sending = events & POLLOUT;
    auto until = sending ? std::min(deadline, Clock::now() + kSendSlice) : deadline;
    net::steady_timer timer(executor, until);
    timer.async_wait([race, descriptor = &*descriptor_](boost::system::error_code ec) {
        if (ec || race->settled) return;
        race->timed_out = true;
        descriptor->cancel();
    });
    boost::system::error_code ec;
    auto kind = sending ? net::posix::stream_descriptor::wait_write
                        : net::posix::stream_descriptor::wait_read;
    co_await descriptor_->async_wait(kind, net::redirect_error(net::use_awaitable, ec));
    race->settled = true;
    co_return !race->timed_out || Clock::now() < deadline;
}

void SocketWaiter::forget() {
    if (descriptor_) ::close(descriptor_->release());
    descriptor_.reset();
    loop_ = nullptr;
    fd_ = -1;
}

}  // namespace lw::store
