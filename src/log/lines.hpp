#pragma once
// The service's log lines in one of two formats: the text of old, or one JSON object a line
// for log collectors (LOG_FORMAT=json). A request's id follows it into the lines it causes on
// the thread that serves it: the request line, error lines and the statement log.
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace lw::log {

enum class Format { text, json };

// Chosen once at start-up, before the first request.
void set_format(Format format);
Format format();
inline bool json_lines() {
    return format() == Format::json;
}

// The id of the request this thread serves, empty outside one.
std::string_view current_request_id();

// Marks this thread as serving the request `id` (which must outlive the scope) while it lives.
class RequestScope {
  public:
    explicit RequestScope(std::string_view id);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

  private:
    std::string_view previous_;
};

// Now in RFC 3339, UTC, to the millisecond: "2026-12-16T11:02:12.123Z".
std::string utc_time_text();

// One JSON line: {"time": ..., "level": ..., the caller's fields..., "request_id": ...}.
class JsonLine {
  public:
    explicit JsonLine(std::string_view level);
    // Where the caller adds its key/value pairs.
    json::Writer& fields() { return writer_; }
    // Closes the object; "request_id" is added when `request_id` is not empty.
    std::string finish(std::string_view request_id = current_request_id());

  private:
    json::Writer writer_;
};

// An error line: `text_line` in the text format; in JSON an "error" object whose "message" is
// `message`.
std::string error_line(std::string_view text_line, std::string_view message,
                       std::string_view request_id = current_request_id());

}  // namespace lw::log
