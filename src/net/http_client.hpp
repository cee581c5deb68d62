#pragma once
// Outgoing HTTP through libcurl: one reused handle per thread, a time limit on every call,
// http and https only, no redirects, TLS checks always on.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace lw::net {

// Sets libcurl up for the process. Call once at start-up, before threads make requests.
void global_init();

struct OutgoingRequest {
    std::string method = "GET";  // GET, POST or PUT
    std::string url;
    std::vector<std::string> headers;           // "Name: value"
    std::string_view body;                      // sent as it is, never copied; outlives the call
    std::chrono::milliseconds timeout{60'000};  // the whole exchange
    std::chrono::milliseconds connect_timeout{10'000};
    // AWS signature version 4 ("aws:amz:REGION:SERVICE") with these credentials.
    std::string aws_sigv4;
    std::string username;
    std::string password;
    // Answer headers to keep, by name (any case).
    std::vector<std::string> response_headers;
    // False drops the answer's body as it arrives.
    bool keep_body = true;
};

// Only this much of a response body is kept; the rest is read and dropped.
inline constexpr std::size_t kMaxResponseBody = 64 * 1024;

struct IncomingResponse {
    long status = 0;
    std::string body;
    // The first value of each asked-for header the answer had, as the request named it.
    std::vector<std::pair<std::string, std::string>> headers;
};

// A transport failure (no connection, time limit, TLS) is an error with curl's text; any
// HTTP status is a response.
Result<IncomingResponse> perform(const OutgoingRequest& request);

// Percent-encodes all but the unreserved characters, and '/' too unless `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace lw::net
