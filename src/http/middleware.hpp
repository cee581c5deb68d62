#pragma once
// Middleware that every request passes: request log, crash recovery, cross-origin headers.
// The request id goes before them (see request_id.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace lw::http {

using LineSink = std::function<void(std::string_view line)>;

// One line per request: time, status, latency, client address, method, path and query.
// Credentials in the query are masked. Lines reach `sink` in batches (see LineBatcher), at
// most 100 ms late; what is pending leaves when the handler is destroyed or at exit.
Middleware request_logger(LineSink sink);

// The request log's line for an answered request, appended to `out`.
void append_log_line(std::string& out, const Context& ctx, std::chrono::nanoseconds latency);

// The same as one JSON object (LOG_FORMAT=json): time, level, method, masked target, status,
// duration, bytes (the answer's body unless given), client address and request id.
void append_json_log_line(std::string& out, const Context& ctx, std::chrono::nanoseconds latency,
                          std::optional<std::uint64_t> bytes = std::nullopt);

// The query text with the values of `token`, `password` and `id_token` (by their decoded
// names) and any value shaped like a signed token replaced by "***".
std::string mask_credentials(std::string_view raw_query);

// An exception escaping the chain becomes 500 with an empty body.
Middleware crash_recovery(LineSink error_sink);

// Cross-origin headers for the `allowed` origins (compared byte for byte); their OPTIONS
// requests end here with 204. Every answer it passes says "Vary: Origin".
Middleware cross_origin(std::vector<std::string> allowed);

}  // namespace lw::http
