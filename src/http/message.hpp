#pragma once
// The request and response as handlers see them; no server types leak through.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.hpp"
#include "util/result.hpp"

namespace lw::http {

// JSON bodies are small records: larger ones are refused before they are read (the server
// checks the head), deeper nesting while parsing.
inline constexpr std::size_t kJsonBodyLimit = 1024 * 1024;
inline constexpr int kJsonDepthLimit = 64;

struct Header {
    std::string name;
    std::string value;
};

bool iequals(std::string_view a, std::string_view b);

// A Content-Type without its parameters, trimmed and lower-cased.
std::string media_type(std::string_view content_type);

// A name made of token characters and a value without CR, LF or NUL: nothing in it can end
// the header line or the head.
bool is_writable_header(const Header& header);

class Request {
  public:
    std::string method;
    std::string target;     // as received
    std::string raw_path;   // target without the query, still escaped
    std::string path;       // decoded
    std::string raw_query;  // after '?', still escaped
    std::vector<Header> headers;
    std::string body;
    std::string remote_address;
    std::string id;  // set by the request_id middleware

    // Splits the target into path and query; false when the path has a bad escape.
    bool set_target(std::string target_text);

    // First value of a header, names compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Content-Type without its parameters, lower-cased.
    std::string media_type() const;

    const Values& query() const;

  private:
    mutable std::optional<Values> query_;
};

class Response {
  public:
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // When set, the body is `file_size` bytes of this file from `file_offset`, streamed by
    // the server as it writes.
    std::string file_path;
    std::uint64_t file_offset = 0;
    std::uint64_t file_size = 0;
    // When set, `body` is only the first piece of a body too large to hold at once: each
    // call gives the next piece, an empty one at the end. It runs on a worker thread (it may
    // wait on the database), one call at a time. A failure cuts the answer short: the
    // connection closes before the body ends, so the client cannot take it as whole.
    std::function<Result<std::string>()> rest;

    // The body's size as written: the file slice's, or the text's (only the first piece of a
    // body in pieces).
    std::uint64_t body_size() const { return file_path.empty() ? body.size() : file_size; }

    void set_header(std::string_view name, std::string value);
    void remove_header(std::string_view name);
    std::optional<std::string_view> header(std::string_view name) const;

    void text(int code, std::string content_type, std::string content);
};

// Tells `done` the whole size of a body in pieces (see Response::rest) once: after its last
// piece, after a piece that failed, or when it is let go unfinished (the client left). It
// runs where the rest runs or is let go, and must not throw.
void when_body_sent(Response& response, std::function<void(std::uint64_t bytes)> done);

}  // namespace lw::http

namespace lw::http {
// Escapes &, <, >, " and ' for use inside HTML.
std::string html_escape(std::string_view text);
}  // namespace lw::http
