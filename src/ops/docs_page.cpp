#include "ops/docs_page.hpp"

#include <filesystem>
#include <system_error>

#include "http/static_files.hpp"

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
    return [dir = std::move(assets_dir)](http::Context& ctx) {
        const std::string_view requested = ctx.param("asset");
        for (const auto& asset : kAssets) {
            if (asset.name != requested) continue;
            ctx.response.set_header("Content-Type", asset.content_type);
            // The name from the list, never the request's text, reaches the file system.
            http::serve_file(ctx, dir + "/" + std::string(asset.name));
            return;
        }
        ctx.response.text(404, "text/plain", "404 page not found");
    };
}

}  // namespace lw::ops
