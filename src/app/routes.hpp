#pragma once
#include "config/settings.hpp"
#include "http/router.hpp"

namespace lw::app {

// Builds the whole route table: middleware, static files, index and the API.
void register_routes(http::Router& router, const config::Settings& settings);

}  // namespace lw::app
