#pragma once
// Middleware that every request passes: request log, crash recovery, cross-origin headers.
#include <functional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace lw::http {

using LineSink = std::function<void(std::string_view line)>;

// One line per request: time, status, latency, client address, method, path and query.
// The value of a `token` query parameter is masked.
Handler request_logger(LineSink sink);

// The query text with every `token` value replaced by "***".
std::string mask_token(std::string_view raw_query);

// An exception escaping the chain becomes 500 with an empty body.
Handler crash_recovery(LineSink error_sink);

// Cross-origin headers for the allowed origins; their OPTIONS requests end here with 204.
Handler cross_origin();

}  // namespace lw::http
