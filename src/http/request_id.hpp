#pragma once
// Every request carries an id: the client's X-Request-Id when it is a plain token, else a
// new one. It is answered in X-Request-Id and written in the request's log lines, with the
// trace id of a W3C traceparent header when the request has a well-formed one.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace lw::http {

// 1 to 128 characters of A-Z, a-z, 0-9, '.', '_' and '-': safe in a header and a log line.
bool is_acceptable_request_id(std::string_view id);

// Unique in this process ("<16 hex digits of this process>-<count in hex>"), and with a random
// process part unlikely to meet another instance's.
std::string new_request_id();

// The id of a request that sent `sent` in X-Request-Id (empty when it sent none).
std::string choose_request_id(std::string_view sent);

// Sets the request's id (the route's steps run in its log::RequestScope) and answers the id.
// Goes first in the chain.
Middleware request_id();

}  // namespace lw::http
