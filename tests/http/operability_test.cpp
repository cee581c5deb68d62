// The addresses outside /api/v1/ for those who run the service: liveness, readiness and the
// metrics scrape (on the main port or its own address, checked by promtool when installed),
// with the service binary on SQLite or without a database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "exposition_parser.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_folder.hpp"

using namespace lw::test;

namespace {

// Walks the PATH entries by hand so that the caller can tell "not installed", which skips the
// test, from "ran and complained", which fails it.
bool promtool_on_path() {
    const char* path = std::getenv("PATH");
    // An unset PATH becomes an empty view, so the loop does not run and the answer is false.
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        // With "/usr/bin:/bin" the first colon is at 8: "/usr/bin" is tried, nine characters are
        // removed and "/bin" remains. No further colon is found then, and substr takes the whole
        // rest.
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/promtool").c_str(), X_OK) == 0) return true;
        // Has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
        // the last entry would be tried for ever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

struct Checked {
    // Stays -1 when the program could not be started or was ended by a signal, so neither can be
    // taken for a clean exit of 0.
    int exit_status = -1;
    std::string out;  // standard output and error together
};

// `promtool check metrics` with `text` on its standard input.
Checked promtool_check_metrics(const std::string& text) {
    // Plain files carry the input and output. With pipes, a large text could fill one and leave
    // parent and child waiting for each other.
    auto folder = make_temp_subfolder("promtool-");
    const std::string input = (folder / "metrics.txt").string();
    const std::string output = (folder / "out.txt").string();
    write_file(input, text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the child in the order they were added. Standard output must already
    // point to the file when this copies it, or errors would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv takes pointers to mutable char, which string literals do not give; the strings own
    // writable copies that outlive the call.
    std::string program = "promtool", check = "check", metrics = "metrics";
    char* argv[] = {program.data(), check.data(), metrics.data(), nullptr};
    Checked checked;
    pid_t pid = -1;
    // posix_spawnp searches the PATH itself and returns an error number rather than -1, so 0 is
    // the only success.
    if (::posix_spawnp(&pid, "promtool", &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        checked.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when the child has ended and its output is complete.
    checked.out = read_file(output);
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleaning up cannot
    // fail the check.
    std::filesystem::remove_all(folder, ec);
    return checked;
}

// The service on a SQLite file in its scratch folder, or with no database at all.
class Operability : public ::testing::Test {
  protected:
    // Starts the process and remembers its port for get(). Each test calls this itself, because
    // the environment differs from test to test and is fixed once the process runs.
    void start(Env extra) {
        service_ = started_service(std::move(extra));
        ASSERT_NE(service_, nullptr);
        port_ = service_->port();
    }
    void start_on_sqlite(Env extra = {}) {
        // Adds the SQLite settings to whatever the caller passed, so a test names only what it
        // varies.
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
    // Starts without a database on purpose: liveness must answer 200 even where readiness would
    // say 503.
    start({});
    auto reply = get("/healthz");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    // The whole body is compared. It is 15 bytes long, a figure the response size check in
    // MetricsCountRequestsByRoutePattern relies on.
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
    // Each body is compared as a whole, so the order of the checks counts and the failing one must
    // name its reason while the other still says "ok". The third case gives credentials and an
    // endpoint on port 1 and expects 200: readiness judges s3 by its settings, without connecting.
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
        {"a storage back end it does not know",
         true,
         {{"GCS_WHERE_FILE_STORED", "nowhere"}},
         503,
         R"({"status":"unavailable","checks":{"database":"ok","storage":"unknown storage back end"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the case for a missing database starts without the SQLite settings.
        if (c.sqlite) {
            start_on_sqlite(c.env);
        } else {
            start(c.env);
        }
        auto reply = get("/readyz");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, c.body);
        // Lets go of this case's process before the next one starts with a different environment.
        service_.reset();
    }
}

// Once SIGTERM has started the drain, a readiness probe still in flight is told 503: the
// balancer stops sending to this process. (Its body keeps the request in flight across the
// signal; the drain lets it finish.)
TEST_F(Operability, ReadinessIs503WhileDraining) {
    start_on_sqlite({{"GCS_WHERE_FILE_STORED", "local"}});
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // Announces four body bytes and sends two, so the request cannot complete until the test sends
    // the rest.
    ASSERT_TRUE(send_all(fd, "GET /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    // Gives the service time to read the head, so that the request is in flight before the signal
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(service_->pid(), SIGTERM);
    // Waits for the line that announces the drain, up to 100 times 20 ms, or two seconds.
    // Finishing the body earlier could get the ordinary 200 answer.
    for (int i = 0; i < 100 && service_->out().find("Stopping:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last two of the four bytes complete the request, now with the drain under way.
    ASSERT_TRUE(send_all(fd, "cd"));
    auto reply = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(reply.status, 503);
    // Both checks still say "ok": the drain alone makes the answer 503.
    EXPECT_EQ(reply.body, R"({"status":"draining","checks":{"database":"ok","storage":"ok"}})");
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(Operability, MetricsCountRequestsByRoutePattern) {
    start_on_sqlite();
    // The counts expected further down are exact, so adding or removing a request here means
    // changing the tables below.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/api/v1/").status, 200);
    ASSERT_EQ(get("/healthz").status, 200);
    ASSERT_EQ(get("/readyz").status, 200);
    ASSERT_EQ(get("/no/such/page").status, 404);
    ASSERT_EQ(request(port_, "DELETE", "/nothing/here").status, 404);
    ASSERT_EQ(get("/api/v1/users/12").status, 401);  // counted under its pattern, not its path
    // Bodies of known sizes: 1000 bytes and 5 bytes in chunks to routes that read them; the
    // same to a guarded route without a token and to no route, answered from the head with
    // their bodies unread.
    const std::string chunked_head =
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two chunks, "he" and "llo", then the empty one that ends the body. That is 20 bytes on the
    // wire but 5 once decoded, and 5 is what the histogram must show.
    const std::string five_bytes = "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n";
    // Any real status will do: 0 stands for no answer at all, and only the size of the body
    // matters here.
    ASSERT_NE(request(port_, "POST", "/api/v1/auth/forgot_password",
                      {{"Content-Type", "application/json"}}, std::string(1000, ' '))
                  .status,
              0);
    ASSERT_NE(exchange_raw(port_, "POST /api/v1/auth/login_with_google" + chunked_head + five_bytes)
                  .status,
              0);
    // Kept in a variable because the size of its answer is an expected value in the body size
    // table.
    auto refused = request(port_, "PUT", "/api/v1/users/12", {{"Content-Type", "application/json"}},
                           std::string(1000, ' '));
    ASSERT_EQ(refused.status, 401);
    ASSERT_EQ(exchange_raw(port_, "POST /nothing/here" + chunked_head + five_bytes).status, 404);
    auto reply = get("/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto metrics = parse_exposition(reply.body);
    // The text must parse as a whole before single series are looked up; on an error the scrape is
    // printed in full.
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
        // The counter has a status label and the duration histogram is looked up without one. The
        // same number fits both because each route and method pair in the table met a single
        // status in this test.
        EXPECT_EQ(metrics.value(requests,
                                {{"route", c.route}, {"method", c.method}, {"status", c.status}}),
                  c.expected);
        EXPECT_EQ(metrics.value("lodgeway_http_request_duration_seconds_count",
                                {{"route", c.route}, {"method", c.method}}),
                  c.expected);
    }
    // A raw path as a label would create a new series for each id requested, so growth would
    // follow the traffic and not the route table.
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
    // No request is using the database while the scrape is made, so the pool must be at rest with
    // nothing borrowed and nobody waiting.
    EXPECT_EQ(metrics.value("lodgeway_db_pool_in_use"), 0);
    EXPECT_EQ(metrics.value("lodgeway_db_pool_waiting"), 0);
    // Nothing in this test stores a file or sends a mail, so any other value would be a false
    // count.
    for (const char* name : {"lodgeway_uploads_stored_total", "lodgeway_uploads_failed_total",
                             "lodgeway_mails_sent_total", "lodgeway_mails_failed_total"}) {
        EXPECT_EQ(metrics.value(name), 0) << name;
    }
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double started = metrics.value("process_start_time_seconds");
    EXPECT_LE(started, now);
    // The start time is in seconds since the epoch and must lie within the last two minutes. A
    // value in milliseconds, or one counted from boot, would fall outside.
    EXPECT_GT(started, now - 120);

    // Body sizes by route pattern: the request as read (chunks decoded), the answer as sent.
    struct BodySize {
        std::string name, route, method;
        std::string le, below;  // the bucket that first counts it, and the one below it
        double bytes;
    };
    // Buckets are cumulative: 1000 bytes count under le 1024 but not under 256. An empty "below"
    // leaves the lower check out. The refused PUT was sent with 1000 bytes yet expects 0, because
    // its body was not read.
    const BodySize sizes[] = {
        {"lodgeway_http_request_body_bytes", "/api/v1/auth/forgot_password", "POST", "1024", "256",
         1000},
        {"lodgeway_http_request_body_bytes", "/api/v1/auth/login_with_google", "POST", "64", "", 5},
        {"lodgeway_http_request_body_bytes", "/api/v1/users/:id", "PUT", "64", "", 0},
        {"lodgeway_http_request_body_bytes", "unmatched", "POST", "64", "", 0},
        {"lodgeway_http_request_body_bytes", "/healthz", "GET", "64", "", 0},
        {"lodgeway_http_response_body_bytes", "/healthz", "GET", "64", "", 15},
        {"lodgeway_http_response_body_bytes", "/api/v1/users/:id", "PUT", "1024", "",
         double(refused.body.size())},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.name + " " + c.route + " " + c.method);
        EXPECT_EQ(metrics.types[c.name], "histogram");
        const std::map<std::string, std::string> series = {{"route", c.route},
                                                           {"method", c.method}};
        // Adds the bucket bound to a copy of the labels, so the series stays usable for the _count
        // and _sum lookups, which have no "le".
        auto bucket = [&](const std::string& le) {
            auto labels = series;
            labels["le"] = le;
            return metrics.value(c.name + "_bucket", labels);
        };
        EXPECT_EQ(bucket(c.le), 1);
        if (!c.below.empty()) {
            EXPECT_EQ(bucket(c.below), 0);
        }
        EXPECT_EQ(metrics.value(c.name + "_count", series), 1);
        // Each pair in the table was requested once, so the sum is the size of that single body
        // and can be compared exactly.
        EXPECT_EQ(metrics.value(c.name + "_sum", series), c.bytes);
    }

    // The process's own figures, read as the scrape is made.
    EXPECT_EQ(metrics.types["process_start_time_seconds"], "gauge");
    EXPECT_EQ(metrics.types["process_cpu_seconds_total"], "counter");
    EXPECT_GT(metrics.value("process_cpu_seconds_total"), 0);
    EXPECT_GT(metrics.value("process_resident_memory_bytes"), 0);
    // Resident memory is the part of the address space held in RAM, so it cannot exceed the
    // virtual size.
    EXPECT_GE(metrics.value("process_virtual_memory_bytes"),
              metrics.value("process_resident_memory_bytes"));
    EXPECT_GT(metrics.value("process_open_fds"), 3);  // the streams, the listener, this client
    EXPECT_GE(metrics.value("process_max_fds"), metrics.value("process_open_fds"));
    int start_times = 0;
    for (const auto& s : metrics.samples) start_times += s.name == "process_start_time_seconds";
    // The name may appear once only: two samples with the same name and labels are not valid in
    // one scrape.
    EXPECT_EQ(start_times, 1);

    EXPECT_EQ(metrics.types["lodgeway_build_info"], "gauge");
    bool build_info = false;
    for (const auto& s : metrics.samples) {
        // The value is fixed at 1 and the information sits in the labels, which must be version
        // and commit and no others.
        if (s.name != "lodgeway_build_info") continue;
        EXPECT_FALSE(build_info) << "a second build_info series";
        build_info = true;
        EXPECT_EQ(s.value, 1);
        EXPECT_EQ(s.labels.size(), 2u);
        // at() throws for a missing label, so presence is tested first; a missing label and an
        // empty one fail alike.
        EXPECT_NE(s.labels.count("version") ? s.labels.at("version") : "", "");
        EXPECT_NE(s.labels.count("commit") ? s.labels.at("commit") : "", "");
    }
    // Without this, the checks in the loop would pass unnoticed if the series were not there at
    // all.
    EXPECT_TRUE(build_info);
}

TEST_F(Operability, MetricsOnTheirOwnAddress) {
    const int metrics_port = free_port();
    start_on_sqlite({{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port)}});
    ASSERT_EQ(get("/api/v1/").status, 200);
    // With an address of its own the scrape must leave the main port, for HEAD as well as for GET.
    EXPECT_EQ(get("/metrics").status, 404);
    EXPECT_EQ(request(port_, "HEAD", "/metrics").status, 404);

    auto reply = request(metrics_port, "GET", "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto metrics = parse_exposition(reply.body);
    ASSERT_EQ(metrics.error, "") << reply.body;
    // The API's requests, the 404 for /metrics among them; the scrape itself is not one.
    EXPECT_EQ(metrics.value("lodgeway_http_requests_total",
                            {{"route", "/api/v1/"}, {"method", "GET"}, {"status", "200"}}),
              1);
    // Exactly one, although /metrics was asked for twice: the HEAD request counts under its own
    // method.
    EXPECT_EQ(metrics.value("lodgeway_http_requests_total",
                            {{"route", "unmatched"}, {"method", "GET"}, {"status", "404"}}),
              1);
    // On the shared port this gauge reads 1, as the scrape passes through the API's listener; here
    // it does not.
    EXPECT_EQ(metrics.value("lodgeway_http_requests_in_flight"), 0);
    // Only the scrape is served there.
    for (const char* other : {"/healthz", "/api/v1/", "/metrics/x"})
        EXPECT_EQ(request(metrics_port, "GET", other).status, 404) << other;

    // SIGTERM stops both listeners, and the process ends cleanly.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // A refused connection shows that the second listener went with the process.
    EXPECT_EQ(connect_loopback(metrics_port), -1);
}

TEST_F(Operability, BadMetricsAddressStopsStartUp) {
    // A port that is taken: this listener holds it for the test.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel chooses a free one, and getsockname below
    // reports which.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    // The port is in network byte order and has to be converted before it is printed.
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string value, message;
    };
    // Each message is a fragment to look for in the error line. For the taken port it ends at
    // "bind: ", because the system's own error text follows. 99999 lies above 65535, the highest
    // port there is.
    const Case cases[] = {
        {"localhost:9464", R"(METRICS_ADDRESS="localhost:9464": not an IPv4 address)"},
        {"127.0.0.1:99999", R"(METRICS_ADDRESS="127.0.0.1:99999": the port must be)"},
        {"9464", R"(METRICS_ADDRESS="9464": no port; accepted: IP:port)"},
        {taken, "METRICS_ADDRESS: listen tcp " + taken + ": bind: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Built directly and run to its end, since this process is expected to give up by itself
        // and started_service is for one that serves. The main port is a free one, which leaves
        // the metrics address as the cause of the failure.
        ServiceProcess service({{"METRICS_ADDRESS", c.value},
                                {"MAIN_PORT", std::to_string(free_port())},
                                {"MAIN_MODE", "release"}});
        auto result = service.run({});
        EXPECT_EQ(result.exit_status, 1);
        // One line: the time stamp, then the setting, the value and what is wrong with it.
        ASSERT_FALSE(result.err.empty());
        // The first line break must be the last character, which allows exactly one line. The
        // check for an empty text comes first because size() - 1 would wrap around on it.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    ::close(holder);
}

TEST_F(Operability, PromtoolFindsNothingToFault) {
    if (!promtool_on_path()) {
        GTEST_SKIP() << "promtool is not on the PATH (Debian package prometheus): "
                        "the exposition is not checked against it";
    }
    start_on_sqlite();
    // Every kind of series has samples: requests with and without bodies, matched and not.
    ASSERT_EQ(get("/api/v1/").status, 200);
    ASSERT_EQ(get("/readyz").status, 200);
    ASSERT_EQ(get("/no/such/page").status, 404);
    // A request with a body that is refused for want of a token, so the scrape has a 401 and a PUT
    // among its series.
    ASSERT_EQ(request(port_, "PUT", "/api/v1/users/1", {{"Content-Type", "application/json"}},
                      R"({"nama":"x"})")
                  .status,
              401);
    auto reply = get("/metrics");
    ASSERT_EQ(reply.status, 200);
    auto checked = promtool_check_metrics(reply.body);
    EXPECT_EQ(checked.exit_status, 0) << checked.out;
    // Status 0 alone is not enough: any remark the tool prints fails the test too.
    EXPECT_EQ(checked.out, "");
}

TEST_F(Operability, MetricsCanBeSwitchedOff) {
    start({{"METRICS_ENABLED", "false"}});
    EXPECT_EQ(get("/metrics").status, 404);
    // The switch covers the scrape alone; the liveness address has to go on answering.
    EXPECT_EQ(get("/healthz").status, 200);
}

}  // namespace
