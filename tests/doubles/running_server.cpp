#include "doubles/running_server.hpp"

#include <cstdlib>
#include <iostream>

namespace lw::doubles {

RunningServer::RunningServer(http::Router router, int io_threads) : router_(std::move(router)) {
    http::ServerOptions options;
    options.host = std::string("127.0.0.1");
    options.port = std::string("0");
    options.io_threads = io_threads;
    options.handle_signals = false;
    server_ = std::make_unique<http::Server>(router_, options);
    if (Status listening = server_->listen(); !listening) {
        std::cerr << "double: " << listening.error() << std::endl;
        std::abort();
    }
    port_ = server_->bound_port();
    thread_ = std::thread([this] { server_->run(); });
}

RunningServer::~RunningServer() {
    server_->stop();
    thread_.join();
    server_.reset();
}

}  // namespace lw::doubles
