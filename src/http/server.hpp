#pragma once
// The HTTP/1.1 server: asynchronous I/O, requests handled on a worker pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "util/result.hpp"

namespace lw::http {

// Told of connections and requests as they come and go (the metrics count them). Called on
// I/O and worker threads alike, so it must neither block nor throw.
class ServerObserver {
  public:
    virtual ~ServerObserver() = default;
    virtual void connection_opened() = 0;
    virtual void connection_closed() = 0;
    virtual void request_started() = 0;
    // `route` is null when no route matched (a redirect, 404 or unreadable request). The body
    // sizes are the request's as read and the answer's as it is written (0 for HEAD).
    virtual void request_finished(const Route* route, std::string_view method, int status,
                                  std::chrono::nanoseconds latency,
                                  std::uint64_t request_body_bytes,
                                  std::uint64_t response_body_bytes) = 0;
};

struct ServerOptions {
    std::string host = "0.0.0.0";
    std::string port = "2222";  // as configured; must be a decimal port number
    int io_threads = 1;
    // Each kind of route work has its own pool (see Work); a pool whose queue is full answers
    // 503 with Retry-After at once.
    int worker_threads = 16;            // routes that wait on the database
    int cpu_threads = 0;                // password hashing; 0: one per core
    int outgoing_threads = 8;           // routes that call other services
    std::size_t queue_per_thread = 64;  // jobs that may wait per pool thread
    // Bodies are read after the route is known: a multipart body on a route that takes a
    // file may reach file_body_limit, every other body body_limit. No body is read for a
    // request answered from its head (404, redirect, no valid token).
    std::size_t body_limit = 1024 * 1024;
    std::size_t file_body_limit = 32 * 1024 * 1024;
    // The bytes of bodies held at once; a body that would pass it is refused with 503.
    std::uint64_t body_bytes_in_flight = 256ull * 1024 * 1024;
    std::size_t header_limit = 64 * 1024;
    std::chrono::seconds idle_timeout{60};  // a kept-alive connection waiting for its next request
    std::chrono::seconds head_timeout{10};  // from the first byte of a request to its whole head
    // A new connection's first byte: a client that connects and says nothing is let go long
    // before a kept-alive one (never later than the idle timeout).
    std::chrono::seconds first_byte_timeout{10};
    // At the cap a new connection takes the place of the longest-idle one, or is closed at once
    // when every connection has a request in progress.
    std::size_t max_connections = 10000;
    // One client address holds at most this share of max_connections (at least one); a new
    // connection beyond it is closed at once.
    int connections_per_address_percent = 10;
    std::chrono::seconds drain_timeout{10};
    bool handle_signals = true;  // SIGTERM/SIGINT stop the server gracefully
    // Called once when the drain begins (a signal or stop()), on an I/O thread.
    std::function<void()> on_stopping;
    ServerObserver* observer = nullptr;  // must outlive the server
};

class Server {
  public:
    Server(const Router& router, ServerOptions options);
    ~Server();

    // Binds the listening socket; the error reads like "listen tcp :PORT: reason".
    Status listen();
    unsigned short bound_port() const;
    // Serves until stop() or a signal; in-flight requests finish (within drain_timeout).
    void run();
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lw::http
