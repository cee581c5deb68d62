#include "log/lines.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace lw::log {

namespace {

std::atomic<Format> chosen_format{Format::text};
thread_local std::string_view serving_request;

}  // namespace

void set_format(Format format) {
    chosen_format.store(format, std::memory_order_relaxed);
}

Format format() {
    return chosen_format.load(std::memory_order_relaxed);
}

std::string_view current_request_id() {
    return serving_request;
}

RequestScope::RequestScope(std::string_view id) : previous_(serving_request) {
    serving_request = id;
}

RequestScope::~RequestScope() {
    serving_request = previous_;
}

std::string utc_time_text() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
    return text;
}

JsonLine::JsonLine(std::string_view level) {
    writer_.begin_object();
    writer_.key("time").string(utc_time_text());
    writer_.key("level").string(level);
}

std::string JsonLine::finish(std::string_view request_id) {
    if (!request_id.empty()) writer_.key("request_id").string(request_id);
    writer_.end_object();
    return writer_.take();
}

std::string error_line(std::string_view text_line, std::string_view message,
                       std::string_view request_id) {
    if (!json_lines()) return std::string(text_line);
    JsonLine line("error");
    line.fields().key("message").string(message);
    return line.finish(request_id);
}

}  // namespace lw::log
