#include "http/middleware.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

#include "http/line_batcher.hpp"
#include "http/url.hpp"
#include "log/lines.hpp"
#include "util/time.hpp"

namespace lw::http {

namespace {

// The text printf("%.0fns" / "%.3fµs" / "%.3fms" / "%.3fs") gave; the first two are exact
// in integers, the rarer slow ones keep printf's rounding.
void append_latency(std::string& out, std::chrono::nanoseconds d) {
    auto ns = d.count();
    char buf[32];
    if (ns >= 0 && ns < 1000000) {
        auto whole = ns < 1000 ? ns : ns / 1000;
        char* end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
        if (ns >= 1000) {
            auto fraction = ns % 1000;
            *end++ = '.';
            *end++ = static_cast<char>('0' + fraction / 100);
            *end++ = static_cast<char>('0' + fraction / 10 % 10);
            *end++ = static_cast<char>('0' + fraction % 10);
        }
        out.append(buf, end);
        out += ns < 1000 ? "ns" : "µs";
        return;
    }
    double value = static_cast<double>(ns);
    int n = 0;
    if (value < 1e3)
        n = std::snprintf(buf, sizeof buf, "%.0fns", value);
    else if (value < 1e6)
        n = std::snprintf(buf, sizeof buf, "%.3fµs", value / 1e3);
    else if (value < 1e9)
        n = std::snprintf(buf, sizeof buf, "%.3fms", value / 1e6);
    else
        n = std::snprintf(buf, sizeof buf, "%.3fs", value / 1e9);
    out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// printf's "%Ns" (right-aligned) and "%-Ns" (left-aligned): width in bytes, never cut.
void append_padded(std::string& out, std::string_view text, std::size_t width, bool left) {
    std::size_t pad = text.size() < width ? width - text.size() : 0;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
}

// The log's clock text changes once a second; each thread keeps the last one.
std::string_view log_clock_text() {
    thread_local std::time_t shown = -1;
    thread_local std::string text;
    std::time_t t = std::time(nullptr);
    if (t != shown) {
        text = local_time_text("%Y/%m/%d - %H:%M:%S");
        shown = t;
    }
    return text;
}

// "[HTTP] time | status | latency | address | method " as snprintf into 160 bytes wrote
// it, cut at 159 bytes like that.
void append_log_head(std::string& out, const Context& ctx, std::chrono::nanoseconds latency) {
    constexpr std::size_t kHeadLimit = 159;
    std::size_t start = out.size();
    out += "[HTTP] ";
    out += log_clock_text();
    out += " | ";
    char status[16];
    char* end = std::to_chars(status, status + sizeof status, ctx.response.status).ptr;
    append_padded(out, std::string_view(status, static_cast<std::size_t>(end - status)), 3, false);
    out += " | ";
    std::string latency_text;
    append_latency(latency_text, latency);
    append_padded(out, latency_text, 12, false);
    out += " | ";
    append_padded(out, ctx.request.remote_address, 15, false);
    out += " | ";
    append_padded(out, ctx.request.method, 7, true);
    out += ' ';
    if (out.size() - start > kHeadLimit) out.resize(start + kHeadLimit);
}

// A failed answer of the service is an error in the journal; a client's mistake is not.
log::Level request_log_level(int status) {
    return status >= 500 ? log::Level::error : log::Level::info;
}

}  // namespace

namespace {

bool is_base64url(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
}

// Three base64url parts joined by dots, long enough not to be a version number.
bool looks_like_signed_token(std::string_view text) {
    if (text.size() < 20) return false;
    int parts = 1;
    std::size_t run = 0;
    for (unsigned char c : text) {
        if (c == '.') {
            if (run == 0 || ++parts > 3) return false;
            run = 0;
        } else if (is_base64url(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return parts == 3 && run > 0;
}

// Query values that are credentials (forms are read from the query too).
bool is_secret_name(std::string_view name) {
    return name == "token" || name == "password" || name == "id_token";
}

// One name=value pair of the query as it may be logged.
std::string masked_pair(std::string_view pair) {
    auto decoded = percent_decode(pair, true);
    std::string_view text = decoded ? std::string_view(*decoded) : pair;
    auto eq = text.find('=');
    std::string_view name = text.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : text.substr(eq + 1);
    bool secret = (is_secret_name(name) && eq != std::string_view::npos) ||
                  looks_like_signed_token(value) || looks_like_signed_token(name);
    if (!secret) return std::string(pair);
    // The name is kept as sent only when it decodes to a plain name; "token%3D..." hides its
    // value inside the name.
    auto raw_eq = pair.find('=');
    auto raw_name = percent_decode(pair.substr(0, raw_eq), true);
    if (raw_eq != std::string_view::npos && raw_name && *raw_name == name &&
        !looks_like_signed_token(name)) {
        return std::string(pair.substr(0, raw_eq + 1)) + "***";
    }
    return eq == std::string_view::npos || looks_like_signed_token(name)
               ? "***"
               : std::string(name) + "=***";
}

}  // namespace

std::string mask_credentials(std::string_view raw_query) {
    std::string out;
    while (true) {
        auto amp = raw_query.find('&');
        out += masked_pair(raw_query.substr(0, amp));
        if (amp == std::string_view::npos) break;
        out += '&';
        raw_query.remove_prefix(amp + 1);
    }
    return out;
}

void append_log_line(std::string& out, const Context& ctx, std::chrono::nanoseconds latency) {
    append_log_head(out, ctx, latency);
    out += '"';
    out += ctx.request.raw_path;
    if (!ctx.request.raw_query.empty()) {
        out += '?';
        out += mask_credentials(ctx.request.raw_query);
    }
    out += '"';
}

void append_json_log_line(std::string& out, const Context& ctx, std::chrono::nanoseconds latency,
                          std::optional<std::uint64_t> bytes) {
    const Request& request = ctx.request;
    const Response& response = ctx.response;
    std::string target = request.raw_path;
    if (!request.raw_query.empty()) target += '?' + mask_credentials(request.raw_query);
    std::string msg = request.method + ' ' + target + ' ' + std::to_string(response.status);
    log::JsonLine line(request_log_level(response.status), msg);
    json::Writer& fields = line.fields();
    fields.key("method").string(request.method);
    fields.key("target").string(target);
    fields.key("status").number(response.status);
    fields.key("duration_ms").number(std::chrono::duration<double, std::milli>(latency).count());
    fields.key("bytes").number(bytes.value_or(response.body_size()));
    fields.key("client").string(request.remote_address);
    out += line.finish(request.id);
}

Middleware request_logger(LineSink sink) {
    auto batcher = std::make_shared<LineBatcher>(std::move(sink));
    auto write_line = [batcher](const Context& ctx, std::chrono::nanoseconds latency,
                                std::uint64_t bytes) {
        thread_local std::string line;
        line.clear();
        if (log::json_lines()) {
            append_json_log_line(line, ctx, latency, bytes);
        } else {
            line += log::priority_prefix(request_log_level(ctx.response.status));
            append_log_line(line, ctx, latency);
        }
        batcher->add(line);
    };
    return [write_line](Context& ctx) -> Awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        co_await ctx.next();
        if (!ctx.response.rest) {
            write_line(ctx, std::chrono::steady_clock::now() - start, ctx.response.body_size());
            co_return;
        }
        // An answer in pieces is logged once its last piece is out, with its whole size.
        auto request = std::make_shared<Request>(ctx.request);
        request->body = std::string();
        auto response = std::make_shared<Response>();
        response->status = ctx.response.status;
        response->headers = ctx.response.headers;
        when_body_sent(ctx.response, [write_line, request, response, start](std::uint64_t bytes) {
            Context sent(*request, *response);
            write_line(sent, std::chrono::steady_clock::now() - start, bytes);
        });
    };
}

Middleware crash_recovery(LineSink error_sink) {
    return [error_sink = std::move(error_sink)](Context& ctx) -> Awaitable<void> {
        std::string failure;
        try {
            co_await ctx.next();
            co_return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        error_sink(log::error_line("[Recovery] handler failed: " + failure,
                                   "handler failed: " + failure, ctx.request.id));
        ctx.response.status = 500;
        ctx.response.body.clear();
        ctx.response.file_path.clear();
        ctx.response.rest = nullptr;
        ctx.abort();
    };
}

Middleware cross_origin(std::vector<std::string> allowed_origins) {
    return [allowed_origins = std::move(allowed_origins)](Context& ctx) -> Awaitable<void> {
        auto& res = ctx.response;
        // The answer depends on Origin, sent or not: a cache must not hand one origin's
        // answer to another.
        res.set_header("Vary", "Origin");
        auto origin = ctx.request.header("Origin");
        bool allowed = false;
        for (const auto& o : allowed_origins) allowed = allowed || (origin && *origin == o);
        if (!allowed) co_return;
        res.set_header("Access-Control-Allow-Origin", std::string(*origin));
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
        res.set_header("Access-Control-Allow-Headers",
                       "Authorization, Content-Type, Accept, Origin, X-Requested-With");
        // Browser code reads the request id for support and Retry-After for its back-off.
        res.set_header("Access-Control-Expose-Headers",
                       "Content-Length, Content-Type, X-Request-Id, Retry-After");
        if (ctx.request.method == "OPTIONS") {
            res.status = 204;
            res.body.clear();
            ctx.abort();
        }
        co_return;
    };
}

}  // namespace lw::http
