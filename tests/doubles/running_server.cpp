/*
 * Wraps the HTTP server so that construction returns with a listening socket and a known port,
 * while a thread owned by the object runs the serving loop.
 */
#include "doubles/running_server.hpp"

#include <cstdlib>
#include <iostream>

namespace lw::doubles {

http::ServerOptions RunningServer::default_options() {
    http::ServerOptions options;
    options.io_threads = 2;
    options.worker_threads = 4;
    // The stand-ins for buckets take whole files on routes that know nothing of uploads.
    options.body_limit = options.file_body_limit;
    return options;
}

RunningServer::RunningServer(http::Router router, http::ServerOptions options)
    : router_(std::move(router)) {
    options.host = std::string("127.0.0.1");
    // Port 0 lets the system choose, so the real number is known only after listen().
    options.port = std::string("0");
    options.handle_signals = false;
    server_ = std::make_unique<http::Server>(router_, options);
    if (Status listening = server_->listen(); !listening) {
        std::cerr << "test server: " << listening.error() << std::endl;
        std::abort();
    }
    port_ = server_->bound_port();
    thread_ = std::thread([this] { server_->run(); });
}

void RunningServer::stop() {
    server_->stop();
    // The joinable check lets the destructor call this again after an explicit stop.
    if (thread_.joinable()) thread_.join();
}

RunningServer::~RunningServer() {
    stop();
    server_.reset();
}

}  // namespace lw::doubles
