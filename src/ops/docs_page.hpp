#pragma once
// GET /docs: an interactive viewer of /openapi.json, served with its own files so that the
// browser fetches nothing from outside the service.
#include <string>

#include "api/resource_description.hpp"
#include "http/context.hpp"

namespace lw::ops {

// docs-assets/ beside the running binary, where the build copies the viewer's files, or else
// ../share/lodgeway/docs-assets/ from it, where an installed package keeps them.
std::string docs_assets_dir();

// GET /docs: the page; 503 naming what is missing when the viewer's files are not in
// `assets_dir` (checked once, here).
http::Handler serve_docs_page(const std::string& assets_dir);

// GET /docs/:asset: one of the viewer's files from `assets_dir`, by a fixed list of names;
// any other name is 404.
http::Handler serve_docs_asset(std::string assets_dir);

// What the two answer, for the API document.
extern const api::OperationShape kDocsPageShape;
extern const api::OperationShape kDocsAssetShape;

}  // namespace lw::ops
