/*
 * Builds the JSON envelope as text and puts it on the response with a matching HTTP status. The
 * success and error answers both go through envelope_json and write, and the shorthands go through
 * ErrorResponses. The API's own code travels in the envelope, while the HTTP status is either a
 * fixed 200 or narrowed by error_http_status.
 */
#include "http/envelope.hpp"

#include <charconv>

#include "json/writer.hpp"

namespace lw::http {

namespace {

void write(Context& ctx, int http_status, std::string body) {
    ctx.response.status = http_status;
    ctx.response.set_header("Content-Type", "application/json; charset=utf-8");
    ctx.response.body = std::move(body);
    // A file path or a source of further pieces left by an earlier step would still describe
    // another body, so both are dropped.
    ctx.response.file_path.clear();
    ctx.response.rest = nullptr;
}

}  // namespace

namespace {

// What json::append_quoted writes for `text`; text that needs no escape is copied whole.
void append_json_string(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        // Control bytes, non-ASCII bytes and the HTML characters <, > and & also count as needing
        // the escaper; one such byte sends the whole text there, before anything is appended.
        bool plain =
            c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
        if (!plain) return json::append_quoted(out, text);
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

// The same text json::Writer gives, written directly: this is on every answer's path.
std::string envelope_json(int code, std::string_view status, std::string_view message,
                          bool is_paginated, std::string_view pagination, std::string_view data) {
    char number[16];
    auto number_end = std::to_chars(number, number + sizeof number, code).ptr;
    std::string out;
    out.reserve(96 + status.size() + message.size() + pagination.size() + data.size());
    out += R"({"meta":{"code":)";
    out.append(number, number_end);
    out += R"(,"status":)";
    append_json_string(out, status);
    out += R"(,"message":)";
    append_json_string(out, message);
    out += is_paginated ? R"(,"is_paginated":true},"pagination":)"
                        : R"(,"is_paginated":false},"pagination":)";
    // An empty view becomes null, because a key followed by nothing would not be valid JSON.
    out += pagination.empty() ? kNull : pagination;
    out += R"(,"data":)";
    out += data.empty() ? kNull : data;
    out += '}';
    return out;
}

int error_http_status(int code) {
    // A code of 404 is sent as HTTP 400 while the envelope still says 404; 429 is sent as 429.
    return code == 401 || code == 403 || code == 429 || code == 449 || code == 503 ? code : 400;
}

void SuccesResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                     bool is_paginated, std::string_view pagination, std::string_view data) {
    write(ctx, 200, envelope_json(code, status, message, is_paginated, pagination, data));
}

void ErrorResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                    bool is_paginated, std::string_view pagination, std::string_view data) {
    write(ctx, error_http_status(code),
          envelope_json(code, status, message, is_paginated, pagination, data));
}

void answer_busy(Context& ctx) {
    // This header survives the call below, which replaces only Content-Type among the headers.
    ctx.response.set_header("Retry-After", "1");
    ErrorResponses(ctx, 503, "Error", "Server busy, try again later", false);
}

void forbid_storing(Context& ctx) {
    ctx.response.set_header("Cache-Control", "no-store");
}

void answer_error(Context& ctx, std::string_view message) {
    ErrorResponses(ctx, 400, "Error", message, false);
}

}  // namespace lw::http
