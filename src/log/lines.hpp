#pragma once
// The service's log lines in one of two formats: the text of old, or one JSON object a line
// for log collectors (LOG_FORMAT=json). A request's id follows it into the lines it causes on
// the thread that serves it: the request line, error lines and the statement log. Under
// journald every line starts with its syslog priority ("<3>"), so the journal keeps the level.
#include <initializer_list>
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

// Syslog priorities of the levels written.
enum class Level { error = 3, warning = 4, info = 6, debug = 7 };

// The level's JSON name: "error", "warn", "info" or "debug".
std::string_view level_name(Level level);

// On when standard output and error go to journald (JOURNAL_STREAM is set); chosen once at
// start-up like the format.
void set_journal_priorities(bool on);
// "<3>" and so on while they are on, else empty: the start of every line.
std::string_view priority_prefix(Level level);

// A line of its own outside the request log: `text` as it is in the text format, else a JSON
// object whose "msg" is `text`; either with its priority first under journald.
std::string message_line(Level level, std::string_view text);
// message_line() on standard output, or standard error for errors; whole lines even when
// several threads write.
void write(Level level, std::string_view text);
// Several lines in one write: no other line comes between them.
void write(Level level, std::initializer_list<std::string_view> texts);
inline void info(std::string_view text) {
    write(Level::info, text);
}
// "Warning: text" in the text format, as start-up always wrote it; the JSON "msg" is `text`.
void warning(std::string_view text);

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

// The trace id of a W3C traceparent header ("00-<32 hex>-<16 hex>-<2 hex>"), or empty when
// the value is not one (a malformed header is ignored, as the recommendation asks).
std::string trace_id_of(std::string_view traceparent);

// The trace id of the request `request_id` while a TraceScope for it lives, else empty. Kept
// by request id because a request's statements may run on any thread.
std::string trace_id_for(std::string_view request_id);

class TraceScope {
  public:
    // Nothing is kept when `trace_id` is empty.
    TraceScope(std::string request_id, std::string trace_id);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    std::string request_id_;
    bool kept_ = false;
};

// Now in RFC 3339, UTC, to the millisecond: "2026-12-16T11:02:12.123Z".
std::string utc_time_text();

// One JSON line: {"time": ..., "level": ..., "msg": ..., the caller's fields...,
// "request_id": ..., "trace_id": ...}, with its priority first under journald.
class JsonLine {
  public:
    JsonLine(Level level, std::string_view msg);
    // Where the caller adds its key/value pairs.
    json::Writer& fields() { return writer_; }
    // Closes the object; "request_id" is added when `request_id` is not empty, and the
    // request's "trace_id" when it has one.
    std::string finish(std::string_view request_id = current_request_id());

  private:
    Level level_;
    json::Writer writer_;
};

// An error line: `text_line` in the text format; in JSON an "error" object whose "msg" and
// "message" are `message`.
std::string error_line(std::string_view text_line, std::string_view message,
                       std::string_view request_id = current_request_id());

}  // namespace lw::log
