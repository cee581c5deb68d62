#pragma once
// The OpenAPI 3.1 document of the route table, built at the first request for it.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/resource_description.hpp"
#include "ops/cached_answer.hpp"
#include "ops/route_table.hpp"

namespace lw::ops {

// Every row becomes an operation: its method and path (":id" written "{id}"), its name as
// operationId, the bearer token (header or `token` query parameter) on guarded rows, and the
// bodies and answers its handler is built from: a resource's records, embeds, date rules and
// upload steps, or the declaration beside a bespoke handler.
// `client_origin` (MAIN_CLIENT_ORIGIN) is listed as a server after the relative "/".
std::string openapi_document(std::span<const RouteRow> routes, std::string_view client_origin = {});

// What GET /openapi.json answers, for the document itself.
extern const api::OperationShape kOpenApiShape;

// The table the document describes, turned into the document once, when first asked for:
// building it is a large share of start-up, and most instances are never asked.
class OpenApiSource {
  public:
    // Keeps what the document reads of each row. Called once the table is complete, before
    // the service serves.
    void describe(std::span<const RouteRow> routes, std::string client_origin);
    // The document with its ETag.
    const CachedBody& body();

  private:
    std::vector<RouteRow> rows_;
    std::string client_origin_;
    std::once_flag built_;
    CachedBody body_;
};

// GET /openapi.json: the document of `source`.
http::Handler serve_openapi(std::shared_ptr<OpenApiSource> source);

}  // namespace lw::ops
