#pragma once
// Liveness and readiness for load balancers and orchestrators.
#include "api/resource_description.hpp"
#include "http/context.hpp"

namespace lw::ops {

// GET /healthz: 200 {"status":"ok"} whenever the process serves.
void healthz(http::Context& ctx);

// From the start of the drain (SIGTERM) on, /readyz answers 503 "draining", whatever its
// checks say: a balancer sends no new requests to a process that is about to stop.
void mark_draining();

// GET /readyz: 200 when the database answers a trivial statement within a second and the
// configured storage client exists; else 503 naming each check that failed. Neither the
// body nor its reasons carry a setting's value.
Awaitable<void> readyz(http::Context& ctx);

// Their answers, for the API document.
extern const api::OperationShape kHealthzShape;
extern const api::OperationShape kReadyzShape;

}  // namespace lw::ops
