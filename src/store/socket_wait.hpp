#pragma once
// Waiting on a database client library's socket, for the drivers that send and receive
// without blocking.
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/async.hpp"

namespace lw::store {

// Waits until `fd` is ready for `events` (poll's bits); false once `deadline` has passed.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Waits for a client library's socket: with poll() where the thread may block; otherwise
// through the awaiting coroutine's event loop, so that its thread serves others meanwhile.
// The socket is the library's and never closed here: the loop watches a duplicate of it.
class SocketWaiter {
  public:
    SocketWaiter() = default;
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;
    ~SocketWaiter() { forget(); }

    // True once `fd` is ready for `events`, or may be; false once `deadline` has passed. A
    // wait to send also ends every few milliseconds, so that the caller reads what the
    // server sends meanwhile (a library may stop reading while its own sends are blocked).
    Awaitable<bool> wait(int fd, short events, std::chrono::steady_clock::time_point deadline);

    // Stops watching the socket (a new session has another, an idle one needs none).
    void forget();

  private:
    struct Race;
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    boost::asio::io_context* loop_ = nullptr;
    int fd_ = -1;
};

}  // namespace lw::store
