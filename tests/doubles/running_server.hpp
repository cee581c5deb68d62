#pragma once
// Our HTTP server on 127.0.0.1 and a free port, serving on its own thread until stopped or
// destroyed. The stand-ins, the benchmarks and the in-process tests all run their routers here.
#include <memory>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

namespace lw::doubles {

class RunningServer {
  public:
    // Host, port and signal handling are always loopback, a free port and off.
    explicit RunningServer(http::Router router, http::ServerOptions options = default_options());
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return port_; }
    // Stops accepting, lets in-flight requests finish and returns when serving has ended.
    void stop();

    static http::ServerOptions default_options();

  private:
    http::Router router_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace lw::doubles
