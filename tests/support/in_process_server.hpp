#pragma once
// An http::Server run on a thread of the test process, on a free loopback port.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/server.hpp"

namespace lw::test {

struct InProcessServer {
    InProcessServer(http::Router& router, http::ServerOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = "0";
        options.worker_threads = 4;
        options.handle_signals = false;
        server = std::make_unique<http::Server>(router, options);
        EXPECT_TRUE(server->listen().ok());
        port = server->bound_port();
        thread = std::thread([this] { server->run(); });
    }
    ~InProcessServer() {
        server->stop();
        thread.join();
    }
    std::unique_ptr<http::Server> server;
    std::thread thread;
    int port = 0;
};

}  // namespace lw::test
