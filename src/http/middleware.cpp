#include "http/middleware.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "http/url.hpp"
#include "util/time.hpp"

namespace lw::http {

namespace {

constexpr std::array<std::string_view, 2> kAllowedOrigins = {"http://localhost:3001",
                                                             "http://localhost:50238"};

std::string format_latency(std::chrono::nanoseconds d) {
    char buf[32];
    double ns = static_cast<double>(d.count());
    if (ns < 1e3)
        std::snprintf(buf, sizeof buf, "%.0fns", ns);
    else if (ns < 1e6)
        std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
    else if (ns < 1e9)
        std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
    return buf;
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

Handler request_logger(LineSink sink) {
    return [sink = std::move(sink)](Context& ctx) {
        auto start = std::chrono::steady_clock::now();
        ctx.next();
        auto latency = std::chrono::steady_clock::now() - start;
        std::string path = ctx.request.raw_path;
        if (!ctx.request.raw_query.empty()) {
            path += '?';
            path += mask_credentials(ctx.request.raw_query);
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "[HTTP] %s | %3d | %12s | %15s | %-7s ",
                      local_time_text("%Y/%m/%d - %H:%M:%S").c_str(), ctx.response.status,
                      format_latency(latency).c_str(), ctx.request.remote_address.c_str(),
                      ctx.request.method.c_str());
        std::string line = buf;
        line += '"';
        line += path;
        line += '"';
        sink(line);
    };
}

Handler crash_recovery(LineSink error_sink) {
    return [error_sink = std::move(error_sink)](Context& ctx) {
        std::string failure;
        try {
            ctx.next();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        error_sink("[Recovery] handler failed: " + failure);
        ctx.response.status = 500;
        ctx.response.body.clear();
        ctx.response.file_path.clear();
        ctx.abort();
    };
}

Handler cross_origin() {
    return [](Context& ctx) {
        auto origin = ctx.request.header("Origin");
        bool allowed = false;
        for (auto o : kAllowedOrigins) allowed = allowed || (origin && *origin == o);
        if (!allowed) return;
        auto& res = ctx.response;
        res.set_header("Access-Control-Allow-Origin", std::string(*origin));
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
        res.set_header("Access-Control-Allow-Headers",
                       "Authorization, Content-Type, Accept, Origin, X-Requested-With");
        res.set_header("Access-Control-Expose-Headers", "Content-Length, Content-Type");
        if (ctx.request.method == "OPTIONS") {
            res.status = 204;
            res.body.clear();
            ctx.abort();
        }
    };
}

}  // namespace lw::http
