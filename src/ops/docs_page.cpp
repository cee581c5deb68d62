#include "ops/docs_page.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "ops/cached_answer.hpp"

namespace lw::ops {

namespace {

struct Asset {
    std::string_view name;
    const char* content_type;
};

// The only files served; keep in step with cmake/docs_assets.cmake.
constexpr Asset kAssets[] = {
    {"swagger-ui.css", "text/css; charset=utf-8"},
    {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
    {"favicon-32x32.png", "image/png"},
};

// Relative addresses, so the page also works behind a proxy that adds a path prefix.
// validatorUrl: null keeps the viewer from sending the document to an online validator.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lodgeway API</title>
<link rel="stylesheet" href="docs/swagger-ui.css">
<link rel="icon" type="image/png" href="docs/favicon-32x32.png">
</head>
<body>
<div id="swagger-ui"></div>
<script src="docs/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "openapi.json",
  dom_id: "#swagger-ui",
  presets: [SwaggerUIBundle.presets.apis],
  layout: "BaseLayout",
  validatorUrl: null,
  deepLinking: true
});
</script>
</body>
</html>
)";

// The first listed file that `dir` lacks, or "" when it has them all.
std::string first_missing_asset(const std::string& dir) {
    for (const auto& asset : kAssets) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir + "/" + std::string(asset.name), ec)) {
            return std::string(asset.name);
        }
    }
    return "";
}

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

}  // namespace

std::string docs_assets_dir() {
    std::error_code ec;
    auto binary = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "docs-assets";
    const auto beside = binary.parent_path() / "docs-assets";
    const auto installed = binary.parent_path().parent_path() / "share/lodgeway/docs-assets";
    if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec))
        return installed.string();
    return beside.string();
}

http::Handler serve_docs_page(const std::string& assets_dir) {
    const std::string missing = first_missing_asset(assets_dir);
    if (!missing.empty()) {
        // The folder's own path stays out of the answer.
        const std::string message = "The docs viewer is not installed: docs-assets/" + missing +
                                    " beside the binary is missing (run scripts/install-deps, "
                                    "then configure and build again).\n";
        return [message](http::Context& ctx) {
            ctx.response.text(503, "text/plain; charset=utf-8", message);
        };
    }
    return [](http::Context& ctx) { ctx.response.text(200, "text/html; charset=utf-8", kPage); };
}

http::Handler serve_docs_asset(std::string assets_dir) {
    // Read once, here at start-up: the files are fixed, so each answer comes from memory with
    // its ETag, and the gzip form the build made beside each file for clients that take it.
    auto bodies = std::make_shared<std::map<std::string, CachedBody, std::less<>>>();
    for (const auto& asset : kAssets) {
        // The name from the list, never the request's text, reaches the file system.
        const std::string path = assets_dir + "/" + std::string(asset.name);
        auto plain = read_whole_file(path);
        if (!plain) continue;
        bodies->emplace(std::string(asset.name),
                        cached_body(asset.content_type, std::move(*plain),
                                    read_whole_file(path + ".gz").value_or(std::string())));
    }
    return [bodies](http::Context& ctx) {
        auto found = bodies->find(ctx.param("asset"));
        if (found == bodies->end())
            return ctx.response.text(404, "text/plain", "404 page not found");
        // The names stay while the files may change with a new version: a day at most.
        answer_cached(ctx, found->second, "public, max-age=86400");
    };
}

const api::OperationShape kDocsPageShape = {
    .body = std::nullopt,
    .description = "An interactive viewer of this document, served with its own files.",
    .summary = "The document's viewer",
    .media_type = "text/html; charset=utf-8",
};

const api::OperationShape kDocsAssetShape = {
    .body = std::nullopt,
    .description =
        "One of the viewer's files: gzip-compressed when the client accepts it, kept "
        "by caches for a day, and 304 to an If-None-Match that names its ETag.",
    .summary = "A file of the viewer",
    .media_type = "text/css; charset=utf-8, text/javascript; charset=utf-8, image/png",
};

}  // namespace lw::ops
