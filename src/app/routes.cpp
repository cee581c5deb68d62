#include "app/routes.hpp"

#include <iostream>
#include <mutex>

#include "app/static_routes.hpp"
#include "http/middleware.hpp"

namespace lw::app {

namespace {

void write_line(std::ostream& out, std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    out << line << '\n';
    out.flush();
}

}  // namespace

void register_routes(http::Router& router, const config::Settings& settings) {
    router.use(http::request_logger([](std::string_view line) { write_line(std::cout, line); }));
    router.use(http::crash_recovery([](std::string_view line) { write_line(std::cerr, line); }));
    router.use(http::cross_origin());

    register_static_routes(router, settings);
}

}  // namespace lw::app
