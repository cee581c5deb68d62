#pragma once
// GET /metrics alone on its own address (METRICS_ADDRESS), so that the scrape can stay on a
// private interface while the API faces clients. Same server as the API, with a router of
// one route, on a thread of its own.
#include <memory>
#include <thread>

#include "config/settings.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "util/result.hpp"

namespace lw::app {

class MetricsListener {
  public:
    explicit MetricsListener(const config::ListenAddress& address);
    // Stops serving and waits for the thread.
    ~MetricsListener();

    // Binds the address; the error names the setting.
    Status listen();
    // Serves on a thread of its own until destroyed.
    void start();

  private:
    http::Router router_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

}  // namespace lw::app
