// The metrics counters and their text: counts from many threads add up exactly, and the
// text writers follow the exposition format's rules.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "http/exposition_parser.hpp"
#include "ops/metrics.hpp"
#include "ops/prometheus_text.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Quote, backslash and line break are the characters escaped in a label value; slashes and colons
// in a route pattern pass through.
TEST(PrometheusText, LabelValuesAndNumbers) {
    struct Case {
        std::string given, written;
    };
    const Case labels[] = {
        {"/api/v1/rooms/:id", "/api/v1/rooms/:id"},
        {R"(a"b)", R"(a\"b)"},
        {R"(back\slash)", R"(back\\slash)"},
        {"two\nlines", R"(two\nlines)"},
    };
    for (const auto& c : labels) EXPECT_EQ(ops::escape_label_value(c.given), c.written);

    // Small bounds such as 0.0001 must be written without an exponent, because these texts also
    // serve as le labels that other checks look up by exact spelling.
    const std::pair<double, std::string> numbers[] = {
        {0, "0"},
        {42, "42"},
        {0.005, "0.005"},
        {0.0001, "0.0001"},
        {0.00025, "0.00025"},
        {2.5, "2.5"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(ops::sample_value(value), text);
}

TEST(PrometheusText, HistogramIsCumulativeAndParses) {
    std::string out;
    ops::family(out, "t_seconds", "histogram", "Test.");
    const double bounds[] = {0.1, 1};
    // These are counts per bucket, one more than there are bounds; the last is for values above 1.
    // The writer sums them up, so 2, 0, 3 come out as 2, 2, 5, and the final 5 is also the _count.
    const std::uint64_t buckets[] = {2, 0, 3};
    ops::histogram(out, "t_seconds", {{"route", "/x"}}, bounds, buckets, 4.5);
    EXPECT_EQ(out,
              "# HELP t_seconds Test.\n# TYPE t_seconds histogram\n"
              "t_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
              "t_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
              "t_seconds_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
              "t_seconds_sum{route=\"/x\"} 4.5\n"
              "t_seconds_count{route=\"/x\"} 5\n");
    EXPECT_EQ(parse_exposition(out).error, "");
}

// Eight threads record 500 rounds each while sharing one Metrics, and every expected total is
// exact, so a single lost update fails the test. The threads differ by t and the rounds by i,
// which splits the 4000 rounds into halves and fifths that can be worked out beforehand.
TEST(Metrics, CountsFromManyThreadsAddUp) {
    http::Router router;
    router.add("GET", "/rooms/:id", {[](http::Context&) {}});
    router.add("POST", "/rooms/", {[](http::Context&) {}});
    router.add("GET", "/quick", {[](http::Context&) {}});
    ops::Metrics metrics;
    metrics.bind_routes(router);
    // Requests are matched to a route by pointer. The pointers are taken after the last add, so
    // registering a route cannot move what they point at, and the indexes follow the order of the
    // add calls.
    const http::Route* read = &router.routes()[0];
    const http::Route* create = &router.routes()[1];
    const http::Route* quick_route = &router.routes()[2];

    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                metrics.request_started();
                // Odd rounds answer 200 and even ones 404, so each thread adds 250 of each and the
                // eight together 2000, which is half below.
                metrics.request_finished(read, "GET", i % 2 ? 200 : 404,
                                         std::chrono::milliseconds(2), 0, 0);
                metrics.request_started();
                // Odd threads report the POST route; even threads report no route and a made-up
                // method. Four threads of 500 rounds give 2000 on each side.
                metrics.request_finished(t % 2 ? create : nullptr, t % 2 ? "POST" : "BREW", 201,
                                         std::chrono::seconds(20), 0, 0);
                // The flag marks a failed statement: rounds 0, 5, 10 and so on, 100 per thread and
                // 800 in all, which is kThreads * kEach / 5.
                metrics.statement_run(store::Dialect::kMySql, i % 5 == 0);
                metrics.request_started();
                metrics.request_finished(quick_route, "GET", 200, std::chrono::microseconds(180), 0,
                                         0);
            }
            metrics.upload_done(true);
            metrics.mail_done(false);
        });
    }
    // The scrape may come only after every thread has finished, since exact totals are expected.
    for (auto& th : threads) th.join();

    auto parsed = parse_exposition(metrics.scrape());
    ASSERT_EQ(parsed.error, "");
    const double half = kThreads * kEach / 2.0;
    const char* requests = "lodgeway_http_requests_total";
    EXPECT_EQ(
        parsed.value(requests, {{"route", "/rooms/:id"}, {"method", "GET"}, {"status", "200"}}),
        half);
    EXPECT_EQ(
        parsed.value(requests, {{"route", "/rooms/:id"}, {"method", "GET"}, {"status", "404"}}),
        half);
    EXPECT_EQ(parsed.value(requests, {{"route", "/rooms/"}, {"method", "POST"}, {"status", "201"}}),
              half);
    // A request without a route is counted under "unmatched" and an unknown method under "other",
    // so odd requests cannot add a new series for each name they bring.
    EXPECT_EQ(
        parsed.value(requests, {{"route", "unmatched"}, {"method", "other"}, {"status", "201"}}),
        half);
    const char* latency = "lodgeway_http_request_duration_seconds";
    const std::map<std::string, std::string> read_series = {{"route", "/rooms/:id"},
                                                            {"method", "GET"}};
    // Copies the labels before adding le, so read_series stays usable for the _count and _sum
    // lookups.
    auto with_le = [&](std::string le) {
        auto labels = read_series;
        labels["le"] = le;
        return labels;
    };
    // These requests took 2 ms, so the 0.001 bucket is empty, while the 0.005 bucket further down
    // holds all 4000.
    EXPECT_EQ(parsed.value(std::string(latency) + "_bucket", with_le("0.001")), 0);
    // Answers under a millisecond fall into the buckets from 100 µs.
    const std::map<std::string, std::string> quick_series = {{"route", "/quick"},
                                                             {"method", "GET"}};
    // 180 µs is above 0.0001 and below 0.00025. Buckets are cumulative, so all 4000 appear from
    // 0.00025 upwards.
    const std::pair<std::string, double> quick[] = {
        {"0.0001", 0}, {"0.00025", 2 * half}, {"0.0005", 2 * half}, {"0.001", 2 * half}};
    for (const auto& [le, count] : quick) {
        auto labels = quick_series;
        labels["le"] = le;
        EXPECT_EQ(parsed.value(std::string(latency) + "_bucket", labels), count) << le;
    }
    EXPECT_EQ(parsed.value(std::string(latency) + "_bucket", with_le("0.005")), 2 * half);
    EXPECT_EQ(parsed.value(std::string(latency) + "_count", read_series), 2 * half);
    // 4000 requests of 0.002 s add up to 8 s; the tolerance allows for rounding in the sum.
    EXPECT_NEAR(parsed.value(std::string(latency) + "_sum", read_series), 2 * half * 0.002, 1e-6);
    auto create_slow =
        std::map<std::string, std::string>{{"route", "/rooms/"}, {"method", "POST"}, {"le", "10"}};
    EXPECT_EQ(parsed.value(std::string(latency) + "_bucket", create_slow), 0);  // above all bounds
    // Each round starts three requests and finishes three, so the gauge must come back to zero.
    EXPECT_EQ(parsed.value("lodgeway_http_requests_in_flight"), 0);
    EXPECT_EQ(parsed.value("lodgeway_db_statements_total", {{"database", "mysql"}}),
              kThreads * kEach);
    EXPECT_EQ(parsed.value("lodgeway_db_statements_failed_total", {{"database", "mysql"}}),
              kThreads * kEach / 5);
    // Uploads and mails are recorded once per thread, outside the round loop, hence 8 rather than
    // 4000.
    EXPECT_EQ(parsed.value("lodgeway_uploads_stored_total"), kThreads);
    EXPECT_EQ(parsed.value("lodgeway_mails_failed_total"), kThreads);
    EXPECT_EQ(parsed.value("lodgeway_mails_sent_total"), 0);
}

// One route is given 40 different statuses. Those that find no slot of their own must still be
// counted, under "other", so the samples add up to 40. The number of slots is left open: at least
// one status has to overflow.
TEST(Metrics, StatusesBeyondTheSlotsAreCountedAsOther) {
    http::Router router;
    router.add("GET", "/x", {[](http::Context&) {}});
    ops::Metrics metrics;
    metrics.bind_routes(router);
    for (int status = 200; status < 240; ++status)
        metrics.request_finished(&router.routes()[0], "GET", status, {}, 0, 0);
    auto parsed = parse_exposition(metrics.scrape());
    ASSERT_EQ(parsed.error, "");
    double total = 0;
    for (const auto& s : parsed.samples)
        if (s.name == "lodgeway_http_requests_total") total += s.value;
    EXPECT_EQ(total, 40);
    EXPECT_GT(parsed.value("lodgeway_http_requests_total",
                           {{"route", "/x"}, {"method", "GET"}, {"status", "other"}}),
              0);
}

}  // namespace

TEST(Metrics, BodySizesFallInTheirBuckets) {
    http::Router router;
    router.add("POST", "/rooms/", {[](http::Context&) {}});
    const http::Route* create = &router.routes()[0];
    // A size on a bound is counted in that bound's bucket; one byte more in the next.
    struct Case {
        std::uint64_t size;
        const char* first_le;  // the smallest bound the size is counted under
        const char* below;     // the bound just below it, where it is not; null when none
    };
    // Examples: 1000 lies between 256 and 1024, and 32 MiB (33554432) between 16777216 and
    // 67108864. One byte over 64 MiB exceeds the largest bound and is counted under +Inf alone.
    const Case cases[] = {
        {0, "64", nullptr},
        {64, "64", nullptr},
        {65, "256", "64"},
        {1000, "1024", "256"},
        {1024 * 1024, "1048576", "262144"},
        {32 * 1024 * 1024, "67108864", "16777216"},
        {64ull * 1024 * 1024 + 1, "+Inf", "67108864"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh Metrics for each size keeps the counts at 0 or 1; with a shared one, earlier
        // sizes would show up in the larger buckets.
        ops::Metrics metrics;
        metrics.bind_routes(router);
        // The size as a request's, with an empty answer.
        metrics.request_finished(create, "POST", 201, {}, c.size, 0);
        auto parsed = parse_exposition(metrics.scrape());
        ASSERT_EQ(parsed.error, "");
        const std::string name = "lodgeway_http_request_body_bytes";
        auto at = [&](const char* le) {
            return parsed.value(name + "_bucket",
                                {{"route", "/rooms/"}, {"method", "POST"}, {"le", le}});
        };
        EXPECT_EQ(at(c.first_le), 1);
        if (c.below) {
            // Since buckets are cumulative, a zero here together with the one above proves that
            // the size landed in exactly the expected bucket.
            EXPECT_EQ(at(c.below), 0);
        }
        EXPECT_EQ(parsed.value(name + "_sum", {{"route", "/rooms/"}, {"method", "POST"}}),
                  double(c.size));
        // The empty answer is still observed: size 0 is counted in the smallest bucket instead of
        // being skipped.
        EXPECT_EQ(parsed.value("lodgeway_http_response_body_bytes_bucket",
                               {{"route", "/rooms/"}, {"method", "POST"}, {"le", "64"}}),
                  1);
    }
}

// No routes are bound and no request is recorded, so these series must be present from the first
// scrape.
TEST(Metrics, ProcessSeriesAndBuildInfo) {
    ops::Metrics metrics;
    auto parsed = parse_exposition(metrics.scrape());
    ASSERT_EQ(parsed.error, "");
    const std::pair<const char*, const char*> types[] = {
        {"process_cpu_seconds_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_start_time_seconds", "gauge"},
        {"lodgeway_build_info", "gauge"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(parsed.types[name], type) << name;
    EXPECT_GE(parsed.value("process_cpu_seconds_total"), 0);
    EXPECT_GT(parsed.value("process_resident_memory_bytes"), 0);
    // Resident memory is part of the virtual size, so this order holds whatever the machine; exact
    // values cannot be expected here.
    EXPECT_GE(parsed.value("process_virtual_memory_bytes"),
              parsed.value("process_resident_memory_bytes"));
    EXPECT_GE(parsed.value("process_open_fds"), 3);  // at least the standard streams
    EXPECT_GE(parsed.value("process_max_fds"), parsed.value("process_open_fds"));
    int build_series = 0;
    // Samples are walked by name because the version and commit labels vary from build to build
    // and cannot be given to a lookup.
    for (const auto& s : parsed.samples) {
        if (s.name != "lodgeway_build_info") continue;
        ++build_series;
        EXPECT_EQ(s.value, 1);
        // Stops before at() is used on a sample with the wrong number of labels; at() throws when
        // a name is absent.
        ASSERT_EQ(s.labels.size(), 2u);
        EXPECT_NE(s.labels.at("version"), "");
        EXPECT_NE(s.labels.at("commit"), "");
    }
    EXPECT_EQ(build_series, 1);
}
