/*
 * Settles the id of a request before the rest of its chain runs and puts it on the answer
 * afterwards. A usable id from the client is kept; otherwise one is built from a part fixed for
 * the process and a shared atomic counter.
 */
#include "http/request_id.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "log/lines.hpp"
#include "util/uuid.hpp"

namespace lw::http {

namespace {

constexpr std::size_t kLongestRequestId = 128;

const std::string& process_part() {
    static const std::string part = [] {
        // 36 characters less four dashes leave 32 hex digits, of which the first half is kept.
        std::string uuid = new_uuid_v4();
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        return uuid.substr(0, 16);
    }();
    return part;
}

}  // namespace

bool is_acceptable_request_id(std::string_view id) {
    if (id.empty() || id.size() > kLongestRequestId) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::string new_request_id() {
    static std::atomic<std::uint64_t> issued{0};
    // fetch_add returns the old value, so counting starts at 1. Relaxed order is enough: the
    // numbers must differ, but they order no other memory.
    std::uint64_t number = issued.fetch_add(1, std::memory_order_relaxed) + 1;
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    std::string id = process_part();
    id += '-';
    id.append(digits, end);
    return id;
}

std::string choose_request_id(std::string_view sent) {
    return is_acceptable_request_id(sent) ? std::string(sent) : new_request_id();
}

Middleware request_id() {
    return [](Context& ctx) -> Awaitable<void> {
        ctx.request.id = choose_request_id(ctx.request.header("X-Request-Id").value_or(""));
        std::string trace;
        if (auto traceparent = ctx.request.header("traceparent"))
            trace = log::trace_id_of(*traceparent);
        log::TraceScope traced(ctx.request.id, std::move(trace));
        co_await ctx.next();
        // Skipped when the chain throws; the server's replacement answer then sets the header from
        // request.id.
        ctx.response.set_header("X-Request-Id", ctx.request.id);
    };
}

}  // namespace lw::http
