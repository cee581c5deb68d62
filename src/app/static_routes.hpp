#pragma once
#include "config/settings.hpp"
#include "http/router.hpp"

namespace lw::app {

// The template files, /favicon.ico, local uploads (unless UPLOADS_SERVE is false) and the
// index endpoint.
void register_static_routes(http::Router& router, const config::Settings& settings);

// "text/plain" unless the extension (after the last '/') is .js, .css, .php or .html.
std::string template_content_type(std::string_view file_path);

}  // namespace lw::app
