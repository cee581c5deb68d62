#pragma once
// The OpenAPI 3.1 document of the route table, built once at start-up.
#include <memory>
#include <span>
#include <string>

#include "ops/route_table.hpp"

namespace lw::ops {

// Every row becomes an operation: its method and path (":id" written "{id}"), its name as
// operationId, the bearer token (header or `token` query parameter) on guarded rows, and the
// bodies and answers its handler is built from: a resource's records, embeds, date rules and
// upload steps, or the declaration beside a bespoke handler.
std::string openapi_document(std::span<const RouteRow> routes);

// GET /openapi.json: answers `document` as it is when asked (it is filled in after the
// route table that holds this handler is complete).
http::Handler serve_openapi(std::shared_ptr<const std::string> document);

}  // namespace lw::ops
