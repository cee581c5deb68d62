#include "http/middleware.hpp"

#include <array>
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

std::string mask_token(std::string_view raw_query) {
    std::string out;
    bool first = true;
    while (true) {
        auto amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        if (name && *name == "token" && eq != std::string_view::npos) {
            out.append(pair.substr(0, eq + 1)).append("***");
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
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
            path += mask_token(ctx.request.raw_query);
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
