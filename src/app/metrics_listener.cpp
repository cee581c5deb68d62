#include "app/metrics_listener.hpp"

#include <iostream>

#include "http/middleware.hpp"
#include "ops/metrics.hpp"

namespace lw::app {

MetricsListener::MetricsListener(const config::ListenAddress& address) {
    router_.use(
        http::crash_recovery([](std::string_view line) { std::cerr << line << std::endl; }));
    router_.add("GET", "/metrics", {ops::scrape_metrics}, "ScrapeMetrics", false);
    http::ServerOptions options;
    options.host = address.host;
    options.port = address.port;
    options.io_threads = 1;
    options.worker_threads = 1;  // the scrape runs on the I/O thread
    options.cpu_threads = 1;
    options.outgoing_threads = 1;
    options.body_limit = 64 * 1024;  // a scrape has no body
    options.max_connections = 64;
    options.handle_signals = false;  // the API server's signal stops both
    // No observer: the request counts are the API's, and a scrape there would be "unmatched".
    server_ = std::make_unique<http::Server>(router_, options);
}

MetricsListener::~MetricsListener() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

Status MetricsListener::listen() {
    if (Status listening = server_->listen(); !listening) {
        return fail("METRICS_ADDRESS: " + listening.error());
    }
    return {};
}

void MetricsListener::start() {
    thread_ = std::thread([this] { server_->run(); });
}

}  // namespace lw::app
