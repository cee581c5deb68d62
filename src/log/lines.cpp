/*
 * Formats log lines as plain text or JSON and writes them to standard output, or to standard error
 * for the error level. The format and the journal prefixes are process-wide switches, read anew
 * for each line. RequestScope keeps the current request id per thread, while TraceScope records
 * trace ids in a map shared by all threads, from which JsonLine::finish adds them to a line.
 * Output and the map have separate mutexes.
 */
#include "log/lines.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace lw::log {

namespace {

// Relaxed order is enough for these two switches, as no other data is published through them.
std::atomic<Format> chosen_format{Format::text};
std::atomic<bool> journal_priorities{false};
// A view, not a copy: the id's text must outlive the RequestScope that set it.
thread_local std::string_view serving_request;

std::mutex& write_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct TraceIds {
    std::mutex mutex;
    // Clients may send the same request id twice at once: each scope keeps its own entry.
    std::multimap<std::string, std::string, std::less<>> by_request;
};

TraceIds& trace_ids() {
    static TraceIds ids;
    return ids;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool all_zero(std::string_view text) {
    // Also true for empty text, which the fixed-length fields of trace_id_of cannot be.
    return text.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

void set_format(Format format) {
    chosen_format.store(format, std::memory_order_relaxed);
}

Format format() {
    return chosen_format.load(std::memory_order_relaxed);
}

namespace {

// The journal reads a leading "<n>" as the syslog priority of the line, where a lower number is
// more severe.
struct LevelText {
    std::string_view name;      // in JSON lines
    std::string_view priority;  // at the start of every line under journald
};

LevelText level_text(Level level) {
    switch (level) {
        case Level::error:
            return {"error", "<3>"};
        case Level::warning:
            return {"warn", "<4>"};
        case Level::info:
            return {"info", "<6>"};
        case Level::debug:
            break;
    }
    return {"debug", "<7>"};
}

}  // namespace

std::string_view level_name(Level level) {
    return level_text(level).name;
}

void set_journal_priorities(bool on) {
    journal_priorities.store(on, std::memory_order_relaxed);
}

// Empty unless the prefixes are switched on, so callers can put it in front of a line without
// asking.
std::string_view priority_prefix(Level level) {
    if (!journal_priorities.load(std::memory_order_relaxed)) return {};
    return level_text(level).priority;
}

std::string message_line(Level level, std::string_view text) {
    if (json_lines()) return JsonLine(level, text).finish();
    std::string line(priority_prefix(level));
    line += text;
    return line;
}

void write(Level level, std::string_view text) {
    // The braces select the list overload below; a plain `text` would call this function again
    // without end.
    write(level, {text});
}

void write(Level level, std::initializer_list<std::string_view> texts) {
    std::string line;
    for (std::string_view text : texts) {
        // Each text becomes a line of its own with its own prefix, and they are written together
        // under one lock, so lines from other threads calling write() cannot come between them.
        line += message_line(level, text);
        line += '\n';
    }
    std::lock_guard lock(write_mutex());
    // Standard output may hold a part of a line written through std::cout: it goes first.
    std::fflush(stdout);
    std::FILE* out = level == Level::error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void warning(std::string_view text) {
    // A JSON line already says "warn" in its level field, so the word is added to plain text only.
    if (json_lines()) return write(Level::warning, text);
    write(Level::warning, "Warning: " + std::string(text));
}

std::string_view current_request_id() {
    return serving_request;
}

// Remembers the id that was set before, so nested scopes on a thread restore it in turn. Scopes
// must end in reverse order and on the thread that made them.
RequestScope::RequestScope(std::string_view id) : previous_(serving_request) {
    serving_request = id;
}

RequestScope::~RequestScope() {
    serving_request = previous_;
}

std::string trace_id_of(std::string_view traceparent) {
    // version "-" trace-id "-" parent-id "-" flags; a later version may add "-" and more.
    constexpr std::size_t kLength = 55;
    // Two, 32, 16 and two characters with three dashes make 55; the dashes then stand at 2, 35 and
    // 52. The length check comes first because the fixed positions below rely on it.
    if (traceparent.size() < kLength) return {};
    std::string_view version = traceparent.substr(0, 2);
    std::string_view trace = traceparent.substr(3, 32);
    std::string_view parent = traceparent.substr(36, 16);
    std::string_view flags = traceparent.substr(53, 2);
    if (traceparent[2] != '-' || traceparent[35] != '-' || traceparent[52] != '-') return {};
    // The version "ff" and all-zero ids are invalid in the W3C Trace Context format, and uppercase
    // hex is refused too.
    if (!is_lower_hex(version) || version == "ff" || !is_lower_hex(trace) ||
        !is_lower_hex(parent) || !is_lower_hex(flags) || all_zero(trace) || all_zero(parent)) {
        return {};
    }
    // Version 00 must be exactly 55 characters long; a later one may be longer if a dash follows
    // the flags.
    if (traceparent.size() > kLength && (version == "00" || traceparent[kLength] != '-')) return {};
    return std::string(trace);
}

std::string trace_id_for(std::string_view request_id) {
    if (request_id.empty()) return {};
    TraceIds& ids = trace_ids();
    std::lock_guard lock(ids.mutex);
    auto found = ids.by_request.find(request_id);
    // Returns a copy made under the lock, since the entry may be erased as soon as the lock is
    // released.
    return found == ids.by_request.end() ? std::string() : found->second;
}

TraceScope::TraceScope(std::string request_id, std::string trace_id)
    : request_id_(std::move(request_id)), kept_(!trace_id.empty()) {
    // Without a trace id nothing is stored, and `kept_` tells the destructor that there is nothing
    // to erase.
    if (!kept_) return;
    TraceIds& ids = trace_ids();
    std::lock_guard lock(ids.mutex);
    ids.by_request.emplace(request_id_, std::move(trace_id));
}

TraceScope::~TraceScope() {
    if (!kept_) return;
    TraceIds& ids = trace_ids();
    std::lock_guard lock(ids.mutex);
    if (auto found = ids.by_request.find(request_id_); found != ids.by_request.end())
        ids.by_request.erase(found);
}

std::string utc_time_text() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // Taken from the same clock reading as the seconds, so both parts describe one instant.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Appends after the 19 characters already written; three digits keep the width fixed, so 7 ms
    // becomes ".007Z".
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
    return text;
}

// Leaves the object open, so that further fields can be added before finish() closes it.
JsonLine::JsonLine(Level level, std::string_view msg) : level_(level) {
    writer_.begin_object();
    writer_.key("time").string(utc_time_text());
    writer_.key("level").string(level_name(level));
    writer_.key("msg").string(msg);
}

// Call it once, as it closes the object and moves the text out. The trace id is looked up by
// request id, so it appears only while a TraceScope for that request is alive.
std::string JsonLine::finish(std::string_view request_id) {
    if (!request_id.empty()) {
        writer_.key("request_id").string(request_id);
        if (std::string trace = trace_id_for(request_id); !trace.empty())
            writer_.key("trace_id").string(trace);
    }
    writer_.end_object();
    // The priority stands before the opening brace, outside the JSON.
    std::string line(priority_prefix(level_));
    line += writer_.take();
    return line;
}

// The two texts are alternatives: plain format prints `text_line`, JSON uses `message`, both as
// "msg" and as "message". The request id is added in JSON only.
std::string error_line(std::string_view text_line, std::string_view message,
                       std::string_view request_id) {
    if (!json_lines()) return std::string(priority_prefix(Level::error)) + std::string(text_line);
    JsonLine line(Level::error, message);
    line.fields().key("message").string(message);
    return line.finish(request_id);
}

}  // namespace lw::log
