// The request log: its line byte for byte as printf wrote it, and the batches it leaves in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/line_batcher.hpp"
#include "http/middleware.hpp"
#include "util/time.hpp"

using namespace lw::http;
using namespace std::chrono_literals;

namespace {

// The line as the logger once formatted it with snprintf, the reference for every field.
std::string printf_line(const std::string& stamp, const Context& ctx, std::chrono::nanoseconds d) {
    char latency[32];
    double ns = static_cast<double>(d.count());
    if (ns < 1e3)
        std::snprintf(latency, sizeof latency, "%.0fns", ns);
    else if (ns < 1e6)
        std::snprintf(latency, sizeof latency, "%.3fµs", ns / 1e3);
    else if (ns < 1e9)
        std::snprintf(latency, sizeof latency, "%.3fms", ns / 1e6);
    else
        std::snprintf(latency, sizeof latency, "%.3fs", ns / 1e9);
    std::string path = ctx.request.raw_path;
    if (!ctx.request.raw_query.empty()) path += "?" + mask_credentials(ctx.request.raw_query);
    char buf[160];
    std::snprintf(buf, sizeof buf, "[HTTP] %s | %3d | %12s | %15s | %-7s ", stamp.c_str(),
                  ctx.response.status, latency, ctx.request.remote_address.c_str(),
                  ctx.request.method.c_str());
    return std::string(buf) + '"' + path + '"';
}

}  // namespace

TEST(RequestLog, LineIsWhatPrintfWrote) {
    struct Case {
        std::string method, target, remote;
        int status;
        std::chrono::nanoseconds latency;
    } cases[] = {
        {"GET", "/api/v1/", "127.0.0.1", 200, 0ns},
        {"GET", "/api/v1/", "127.0.0.1", 200, 999ns},
        {"POST", "/api/v1/roles/", "10.0.0.12", 400, 1000ns},
        {"PUT", "/api/v1/roles/7", "192.168.100.200", 401, 1001ns},
        {"DELETE", "/a", "1.2.3.4", 449, 12345ns},
        {"OPTIONS", "/b", "1.2.3.4", 204, 999999ns},
        {"GET", "/c", "::1", 500, 1000000ns},
        {"GET", "/c", "::1", 500, 1234500ns},  // a tie printf rounds its own way
        {"GET", "/c", "::1", 500, 999999999ns},
        {"GET", "/c", "::1", 500, 1000000000ns},
        {"GET", "/c", "::1", 500, 123456789012ns},
        {"PATCH", "/api/v1/?page=1&token=a.b.c", "2001:db8::1", 200, 5ns},
        {"GET", "/x?password=p&id_token=i&ok=1", "127.0.0.1", 42, 5ns},
        {"GET", "/x", "127.0.0.1", 12345, 5ns},
        // A head longer than printf's 160-byte buffer is cut where printf cut it.
        {std::string(120, 'M'), "/api/v1/", "127.0.0.1", 404, 5ns},
        {"GET", "/", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", 200, 5ns},
    };
    for (const auto& c : cases) {
        Request req;
        Response res;
        req.method = c.method;
        req.remote_address = c.remote;
        ASSERT_TRUE(req.set_target(c.target));
        res.status = c.status;
        Context ctx(req, res);
        std::string line, stamp;
        // The clock may tick between the two texts; the second try is in the same second.
        for (int attempt = 0; attempt < 2; ++attempt) {
            stamp = lw::local_time_text("%Y/%m/%d - %H:%M:%S");
            line.clear();
            append_log_line(line, ctx, c.latency);
            if (stamp == lw::local_time_text("%Y/%m/%d - %H:%M:%S")) break;
        }
        EXPECT_EQ(line, printf_line(stamp, ctx, c.latency)) << c.method << ' ' << c.target;
    }
}

namespace {

// Collects what a batcher hands on, split back into lines.
struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
    int batches = 0;

    LineBatcher::BatchSink sink() {
        return [this](std::string_view batch) {
            std::lock_guard lock(mutex);
            ++batches;
            std::stringstream in{std::string(batch)};
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

}  // namespace

TEST(LineBatcher, LinesLeaveInOrderWhenFullAndWhenDestroyed) {
    Collected out;
    {
        LineBatcher batcher(out.sink(), 64, std::chrono::hours(1));
        for (int i = 0; i < 12; ++i) batcher.add("line number " + std::to_string(i));
        // Five 13-byte lines and their four newlines pass the 64-byte mark: two batches of
        // five left, two lines wait.
        EXPECT_EQ(out.batches, 2);
        EXPECT_EQ(out.size(), 10u);
    }
    ASSERT_EQ(out.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.lines[i], "line number " + std::to_string(i));
}

TEST(LineBatcher, APendingLineLeavesAfterTheDelay) {
    Collected out;
    LineBatcher batcher(out.sink(), 1 << 20, 50ms);
    batcher.add("alone");
    auto deadline = std::chrono::steady_clock::now() + 10s;  // only proves it is not stuck
    while (out.size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.lines[0], "alone");
    batcher.add("later");  // a new batch after an empty spell wakes the flusher again
    deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(out.size(), 2u);
}

TEST(LineBatcher, ManyThreadsLoseNothing) {
    Collected out;
    constexpr int kThreads = 4, kLines = 5000;
    {
        LineBatcher batcher(out.sink(), 4096, 1ms);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&batcher, t] {
                for (int i = 0; i < kLines; ++i) {
                    batcher.add(std::to_string(t) + ' ' + std::to_string(i));
                }
            });
        }
        for (auto& w : writers) w.join();
    }
    ASSERT_EQ(out.lines.size(), std::size_t(kThreads * kLines));
    // Each writer's lines come out in the order it wrote them.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : out.lines) {
        int t = std::stoi(line.substr(0, line.find(' ')));
        EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[t]++) << line;
    }
}

TEST(LineBatcher, ExitFlushesWhatIsPending) {
    // std::exit leaves the batcher alive; its lines must still reach the sink.
    EXPECT_EXIT(
        {
            auto* batcher = new LineBatcher(
                [](std::string_view lines) {
                    std::fprintf(stderr, "%.*s\n", int(lines.size()), lines.data());
                },
                1 << 20, std::chrono::hours(1));
            batcher->add("first");
            batcher->add("second");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "first\nsecond\n");
}
