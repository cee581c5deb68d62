// The addresses outside /api/v1/ for those who run the service: liveness, readiness and the
// metrics scrape, with the service binary on SQLite or without a database.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "exposition_parser.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

// The service on a SQLite file in its scratch folder, or with no database at all.
class Operability : public ::testing::Test {
  protected:
    void start(Env extra) {
        service_ = started_service(std::move(extra));
        ASSERT_NE(service_, nullptr);
        port_ = service_->port();
    }
    void start_on_sqlite(Env extra = {}) {
        extra.insert({{"MAIN_DB_IS_PORT", "true"},
                      {"MAIN_DB_DRIVER", "sqlite"},
                      {"MAIN_DB_NAME", "ops.db"}});
        start(extra);
    }
    HttpReply get(const std::string& target) { return request(port_, "GET", target); }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Operability, HealthzAnswersWhileTheProcessServes) {
    start({});
    auto reply = get("/healthz");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

TEST_F(Operability, ReadinessNamesWhatFailed) {
    struct Case {
        const char* name;
        bool sqlite;
        Env env;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"database and local storage",
         true,
         {{"GCS_WHERE_FILE_STORED", "local"}},
         200,
         R"({"status":"ok","checks":{"database":"ok","storage":"ok"}})"},
        {"s3 without credentials",
         true,
         {{"GCS_WHERE_FILE_STORED", "s3"}, {"DO_ENDPOINT", "http://127.0.0.1:1"}},
         503,
         R"({"status":"unavailable","checks":{"database":"ok","storage":"s3 credentials missing"}})"},
        {"s3 with credentials, not reached",
         true,
         {{"GCS_WHERE_FILE_STORED", "s3"},
          {"DO_ENDPOINT", "http://127.0.0.1:1"},
          {"DO_REGION", "sgp1"},
          {"DO_ACCESS_KEY", "k"},
          {"DO_SECRET_KEY", "s"}},
         200,
         R"({"status":"ok","checks":{"database":"ok","storage":"ok"}})"},
        {"no database",
         false,
         {},
         503,
         R"({"status":"unavailable","checks":{"database":"not connected","storage":"ok"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sqlite) {
            start_on_sqlite(c.env);
        } else {
            start(c.env);
        }
        auto reply = get("/readyz");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, c.body);
        service_.reset();
    }
}

TEST_F(Operability, MetricsCountRequestsByRoutePattern) {
    start_on_sqlite();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/api/v1/").status, 200);
    ASSERT_EQ(get("/healthz").status, 200);
    ASSERT_EQ(get("/readyz").status, 200);
    ASSERT_EQ(get("/no/such/page").status, 404);
    ASSERT_EQ(request(port_, "DELETE", "/nothing/here").status, 404);
    ASSERT_EQ(get("/api/v1/users/12").status, 401);  // counted under its pattern, not its path
    auto reply = get("/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto metrics = parse_exposition(reply.body);
    ASSERT_EQ(metrics.error, "") << reply.body;

    const char* requests = "lodgeway_http_requests_total";
    struct Count {
        std::string route, method, status;
        double expected;
    };
    const Count counts[] = {
        {"/api/v1/", "GET", "200", 3},     {"/healthz", "GET", "200", 1},
        {"/readyz", "GET", "200", 1},      {"unmatched", "GET", "404", 1},
        {"unmatched", "DELETE", "404", 1}, {"/api/v1/users/:id", "GET", "401", 1},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.route + " " + c.method);
        EXPECT_EQ(metrics.value(requests,
                                {{"route", c.route}, {"method", c.method}, {"status", c.status}}),
                  c.expected);
        EXPECT_EQ(metrics.value("lodgeway_http_request_duration_seconds_count",
                                {{"route", c.route}, {"method", c.method}}),
                  c.expected);
    }
    for (const auto& s : metrics.samples)
        EXPECT_EQ(s.labels.count("route") && s.labels.at("route") == "/api/v1/users/12", false);

    EXPECT_EQ(metrics.types["lodgeway_http_requests_total"], "counter");
    EXPECT_EQ(metrics.types["lodgeway_http_request_duration_seconds"], "histogram");
    EXPECT_EQ(metrics.value("lodgeway_http_requests_in_flight"), 1);  // this scrape
    EXPECT_GE(metrics.value("lodgeway_http_open_connections"), 1);    // closed ones may linger
    EXPECT_GE(metrics.value("lodgeway_db_statements_total", {{"database", "sqlite"}}), 1);
    EXPECT_EQ(metrics.value("lodgeway_db_statements_total", {{"database", "postgres"}}), 0);
    EXPECT_EQ(metrics.value("lodgeway_db_statements_failed_total", {{"database", "sqlite"}}), 0);
    EXPECT_GE(metrics.value("lodgeway_db_pool_size"), 1);
    EXPECT_EQ(metrics.value("lodgeway_db_pool_in_use"), 0);
    EXPECT_EQ(metrics.value("lodgeway_db_pool_waiting"), 0);
    for (const char* name : {"lodgeway_uploads_stored_total", "lodgeway_uploads_failed_total",
                             "lodgeway_mails_sent_total", "lodgeway_mails_failed_total"}) {
        EXPECT_EQ(metrics.value(name), 0) << name;
    }
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double started = metrics.value("process_start_time_seconds");
    EXPECT_LE(started, now);
    EXPECT_GT(started, now - 120);
}

TEST_F(Operability, MetricsCanBeSwitchedOff) {
    start({{"METRICS_ENABLED", "false"}});
    EXPECT_EQ(get("/metrics").status, 404);
    EXPECT_EQ(get("/healthz").status, 200);
}

}  // namespace
