#include "app/static_routes.hpp"

#include "http/envelope.hpp"
#include "http/static_files.hpp"

namespace lw::app {

namespace {

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string template_content_type(std::string_view file_path) {
    auto slash = file_path.rfind('/');
    auto name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
    if (ext == ".js") return "application/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".php") return "text/php";
    if (ext == ".html") return "text/html";
    return "text/plain";
}

void register_static_routes(http::Router& router, const config::Settings& settings) {
    const std::string public_dir = settings.path_public;
    // The Google key file sits in the template folder; it is never served.
    std::vector<std::string> hidden;
    if (!settings.gcs_credentials_file.empty()) hidden.push_back(config::gcs_key_file(settings));
    auto template_file = [public_dir, hidden](http::Context& ctx) {
        std::string_view requested = trim_space(ctx.param("filepath"));
        ctx.response.set_header("Content-Type", template_content_type(requested));
        http::serve_file(ctx, "./" + public_dir + "/template/" + std::string(requested), hidden);
    };
    auto favicon = [public_dir](http::Context& ctx) {
        http::serve_file(ctx, "./" + public_dir + "/favicon.ico");
    };
    const std::string template_route = "/api/v1/" + public_dir + "/template/*filepath";
    for (const char* method : {"GET", "HEAD"}) {
        router.add(method, template_route, {template_file}, "template file", false);
        router.add(method, "/favicon.ico", {favicon}, "favicon", false);
    }
    router.add("GET", "/api/v1/", {[](http::Context& ctx) {
                   http::SuccesResponses(ctx, 200, "Success", "Welcome to lodgeway", false,
                                         http::kEmptyList, http::kNull);
               }},
               "Index", false);
}

}  // namespace lw::app
