#pragma once
// The one answer shape of the API: {"meta":{...},"pagination":...,"data":...}.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace lw::http {

inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kEmptyList = "[]";

// The envelope as JSON text; `pagination` and `data` are already-encoded JSON values.
std::string envelope_json(int code, std::string_view status, std::string_view message,
                          bool is_paginated, std::string_view pagination, std::string_view data);

// Always HTTP 200, whatever `code` says.
void SuccesResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                     bool is_paginated, std::string_view pagination = kNull,
                     std::string_view data = kNull);

// HTTP 401, 403, 429, 449 or 503 (busy) when `code` is one of them, else 400; `code` itself
// goes into meta.
void ErrorResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                    bool is_paginated, std::string_view pagination = kNull,
                    std::string_view data = kNull);

int error_http_status(int code);

// Shorthands for the common answers.
void answer_error(Context& ctx, std::string_view message);
// 503 "Server busy, try again later" with Retry-After: a queue or budget is full, and the
// client may simply try again.
void answer_busy(Context& ctx);  // 400, pagination and data null

// "Cache-Control: no-store" on whatever the handler answers: tokens and account details must
// not be kept by a browser or a shared cache (RFC 6749 section 5.1).
void forbid_storing(Context& ctx);

}  // namespace lw::http
