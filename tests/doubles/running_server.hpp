#pragma once
// Our HTTP server on 127.0.0.1 and a free port, serving on its own thread until destroyed.
#include <memory>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

namespace lw::doubles {

class RunningServer {
  public:
    explicit RunningServer(http::Router router, int io_threads = 2);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return port_; }

  private:
    http::Router router_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace lw::doubles
