#include "app/static_routes.hpp"

#include "http/envelope.hpp"
#include "http/static_files.hpp"
#include "storage/content_type.hpp"
#include "storage/upload.hpp"

namespace lw::app {

namespace {

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// What a stored upload is served as: the storage rule for buckets, applied to the bytes on
// disk, so a page or script saved under an image name is downloaded, never shown.
void describe_upload(http::Response& response, const std::string& path) {
    storage::StoredType type = storage::stored_type(storage::detect_file_content_type(path));
    response.set_header("Content-Type", type.content_type);
    if (!type.content_disposition.empty())
        response.set_header("Content-Disposition", type.content_disposition);
}

// The local back end answers uploads at MAIN_CLIENT_ORIGIN + "/public/data_upload/...", which
// on the default settings is this service.
void register_upload_route(http::Router& router, std::vector<std::string> hidden) {
    const std::string folder = "./" + std::string(storage::kLocalUploadFolder);
    auto upload_file = [folder, hidden = std::move(hidden)](http::Context& ctx) {
        http::ServeOptions options;
        options.hidden = hidden;
        options.files_only = true;
        options.describe = describe_upload;
        http::serve_file(ctx, folder + std::string(ctx.param("filepath")), options);
    };
    const std::string route = "/" + std::string(storage::kLocalUploadFolder) + "/*filepath";
    // Blocking: the type is read from the file by libmagic, kept off the I/O thread.
    for (const char* method : {"GET", "HEAD"})
        router.add(method, route, {upload_file}, "upload file", true);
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
    if (settings.storage_backend == "local" && config::parse_enabled_flag(settings.uploads_serve))
        register_upload_route(router, hidden);
    router.add("GET", "/api/v1/", {[](http::Context& ctx) {
                   http::SuccesResponses(ctx, 200, "Success", "Welcome to lodgeway", false,
                                         http::kEmptyList, http::kNull);
               }},
               "Index", false);
}

}  // namespace lw::app
