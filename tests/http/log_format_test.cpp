// The service's log lines as an operator reads them: LOG_FORMAT=json writes one object per
// line (requests, statements, start-up and shutdown), a request's with its id, which every
// answer also carries; under journald each line leads with its priority.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

// The caller's settings win: insert leaves a key that extra already holds as it is, and adds the
// defaults below only where the key is absent.
Env sqlite_env(Env extra) {
    extra.insert({{"MAIN_DB_IS_PORT", "true"},
                  {"MAIN_DB_DRIVER", "sqlite"},
                  {"MAIN_DB_NAME", "logs.db"},
                  {"JWT_SECRET", std::string(40, 'k')},
                  {"JWT_TIME_TO_LIVE", "3600"}});
    return extra;
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Lines that do not begin with a brace are passed over, so this picks JSON out of mixed
        // output. The test that demands JSON on every line uses lines_of instead.
        if (line.empty() || line.front() != '{') continue;
        // The false turns parse exceptions off: a broken line gives a discarded value, and the
        // check below can report the line itself.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << line;
        objects.push_back(std::move(parsed));
    }
    return objects;
}

// The JSON lines of standard output once one names `request_id` with a "status" (the request
// line leaves in a batch, a little after the answer).
std::vector<nlohmann::json> lines_after_request(const ServiceProcess& service,
                                                const std::string& request_id) {
    // 100 looks, 50 ms apart, give the line about 5 s to appear before the test is failed.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto objects = json_lines(service.out());
        for (const auto& o : objects) {
            // The status key is asked for because statement lines carry the same id and may be
            // written first. Every JSON line of that reading is returned, those of start-up and
            // other requests included, so callers filter by id.
            if (o.value("request_id", "") == request_id && o.contains("status")) return objects;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE marks the test as failed but does not end it. The caller goes on with an empty
    // list.
    ADD_FAILURE() << "no request line for " << request_id << " in:\n" << service.out();
    return {};
}

}  // namespace

TEST(LogFormat, JsonLinesCarryTheRequestIdFromAnswerToStatements) {
    // The tests that look for statement lines turn DB_DEBUG_MODE on.
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"}, {"DB_DEBUG_MODE", "true"}}));
    ASSERT_NE(service, nullptr);
    auto reply = request(service->port(), "POST", "/api/v1/auth/login?token=a.b.c",
                         {{"Content-Type", "application/json"}, {"X-Request-Id", "sign-in.1"}},
                         R"({"email":"nobody@example.com","password":"wrong"})");
    EXPECT_EQ(reply.header("x-request-id"), "sign-in.1");

    auto objects = lines_after_request(*service, "sign-in.1");
    int statements = 0;
    for (const auto& o : objects) {
        // Stands before the id filter, so lines that belong to no request need a time and a level
        // too.
        EXPECT_TRUE(o.contains("time") && o.contains("level")) << o.dump();
        if (o.value("request_id", "") != "sign-in.1") continue;
        if (o.contains("statement")) {
            ++statements;
            EXPECT_TRUE(o.contains("duration_ms") && o.contains("rows")) << o.dump();
            // Bound values never reach the log.
            EXPECT_EQ(o.dump().find("nobody@example.com"), std::string::npos) << o.dump();
        } else {
            EXPECT_EQ(o.value("method", ""), "POST");
            // The request was sent with token=a.b.c. The value has to be masked, while the path
            // and the parameter's name stay readable.
            EXPECT_EQ(o.value("target", ""), "/api/v1/auth/login?token=***");
            // Status and size are compared with the answer actually received, so the test does not
            // depend on how the service words or numbers a refused sign-in.
            EXPECT_EQ(o.value("status", 0), reply.status);
            EXPECT_EQ(o.value("bytes", 0u), reply.body.size());
            EXPECT_EQ(o.value("client", ""), "127.0.0.1");
        }
    }
    // Without a count, the statement checks above would also pass if no statement had been logged.
    EXPECT_GT(statements, 0) << service->out();
}

TEST(LogFormat, AnIdThatIsNotAPlainTokenIsReplaced) {
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"}}));
    ASSERT_NE(service, nullptr);
    // The second value is 129 characters long, one more than the 128 an answered id may have. In
    // each round the replacement must also be the id on the log line, or an operator could not get
    // from an answer to its request.
    for (const std::string& sent :
         std::vector<std::string>{"has space", std::string(129, 'x'), ""}) {
        auto reply = request(service->port(), "GET", "/api/v1/", {{"X-Request-Id", sent}});
        std::string answered = reply.header("x-request-id");
        EXPECT_FALSE(answered.empty());
        EXPECT_NE(answered, sent);
        EXPECT_LE(answered.size(), 128u);
        EXPECT_FALSE(lines_after_request(*service, answered).empty()) << answered;
    }
    // Two requests without an id get different ones.
    auto a = request(service->port(), "GET", "/api/v1/").header("x-request-id");
    auto b = request(service->port(), "GET", "/api/v1/").header("x-request-id");
    EXPECT_NE(a, b);
}

TEST(LogFormat, TextLinesStayAsTheyWereAndAnswersStillCarryTheId) {
    auto service = started_service(sqlite_env({}));
    ASSERT_NE(service, nullptr);
    auto reply = request(service->port(), "GET", "/api/v1/", {{"X-Request-Id", "plain-7"}});
    EXPECT_EQ(reply.header("x-request-id"), "plain-7");
    // The wait is needed for the checks that follow: the id is also absent from an output that has
    // no request line yet, so looking too early would prove nothing.
    for (int attempt = 0; attempt < 100 && service->out().find("[HTTP] ") == std::string::npos;
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One copy is taken so that the three checks judge the same text, even if the service writes
    // more meanwhile.
    std::string out = service->out();
    EXPECT_NE(out.find("[HTTP] "), std::string::npos) << out;
    EXPECT_EQ(out.find("plain-7"), std::string::npos) << out;
    EXPECT_TRUE(json_lines(out).empty()) << out;
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Waits until standard output holds `text` (the request log leaves in batches).
bool wait_for_output(const ServiceProcess& service, const std::string& text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (service.out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

const char* const kSignIn = R"({"email":"nobody@example.com","password":"wrong"})";

}  // namespace

// A log shipper reads every line of a run as JSON: start-up, warnings, the route listing,
// requests, statements, shutdown, and the fatal line of a run that cannot start.
TEST(LogFormat, EveryLineOfAJsonRunIsAnObjectWithAMessage) {
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"},
                                               {"DB_DEBUG_MODE", "true"},
                                               {"MAIN_MODE", "debug"},
                                               {"DB_POOLSIZE", "4"}}));
    ASSERT_NE(service, nullptr);
    auto reply =
        request(service->port(), "POST", "/api/v1/auth/login",
                {{"Content-Type", "application/json"}, {"X-Request-Id", "all-json"}}, kSignIn);
    EXPECT_FALSE(lines_after_request(*service, "all-json").empty());
    // The service is stopped before its output is read, so the shutdown lines are there to be
    // checked.
    EXPECT_EQ(service->stop(SIGTERM), 0);

    std::vector<std::string> messages;
    for (const std::string& line : lines_of(service->out() + service->err())) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        // On a non-const object, operator[] adds a null for a missing key, so an absent field
        // fails is_string() here instead of throwing.
        EXPECT_TRUE(parsed["msg"].is_string() && parsed["time"].is_string() &&
                    parsed["level"].is_string())
            << line;
        messages.push_back(parsed.value("msg", ""));
    }
    // Whole messages are compared, so a change of wording in the service has to be made here too.
    // The port and the status come from the running service and its reply.
    for (const std::string& expected : std::vector<std::string>{
             "Starting the application...",
             "DB_POOLSIZE: not a setting; did you mean DB_POOL_SIZE?",
             "Listening and serving HTTP on :" + std::to_string(service->port()),
             "POST /api/v1/auth/login " + std::to_string(reply.status),
             std::string("Stopping: finishing the requests in flight"), std::string("Stopped")}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
            << expected << "\n"
            << service->out();
    }

    ServiceProcess refused(sqlite_env({{"LOG_FORMAT", "json"}, {"HTTP_WORKERS", "many"}}));
    auto result = refused.run({});
    EXPECT_EQ(result.exit_status, 1);
    // The fatal line must stand alone on standard error. ASSERT is used because the next line
    // takes element 0, which an empty output would not have.
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    auto fatal = nlohmann::json::parse(lines_of(result.err)[0], nullptr, false);
    EXPECT_EQ(fatal.value("level", ""), "error") << result.err;
    // Only the start is fixed, up to the colon and space, which leaves the wording of the reason
    // free.
    EXPECT_TRUE(fatal.value("msg", "").starts_with("HTTP_WORKERS=\"many\": ")) << result.err;

    ServiceProcess command(sqlite_env({{"LOG_FORMAT", "json"}}), "", false);
    auto migrated = command.run({"migrate"});
    EXPECT_EQ(migrated.exit_status, 0) << migrated.err;
    auto lines = lines_of(migrated.out);
    // With no output at all, the loop below would run zero times and pass.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).contains("msg")) << line;
    }
}

// The trace id of a well-formed traceparent goes on the request's lines, its statements'
// included; a malformed one is ignored.
TEST(LogFormat, TraceparentsTraceIdIsWrittenOnTheRequestsLines) {
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"}, {"DB_DEBUG_MODE", "true"}}));
    ASSERT_NE(service, nullptr);
    const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
    struct Case {
        std::string traceparent;
        std::string trace_id;  // expected; empty: none
    } cases[] = {
        {"00-" + kTrace + "-00f067aa0ba902b7-01", kTrace},
        {"01-" + kTrace + "-00f067aa0ba902b7-00-later-fields", kTrace},   // a later version
        {"00-" + kTrace + "-00f067aa0ba902b7-01-extra", ""},              // version 00 is exact
        {"00-" + std::string(32, '0') + "-00f067aa0ba902b7-01", ""},      // no trace
        {"00-" + kTrace + "-0000000000000000-01", ""},                    // no parent
        {"ff-" + kTrace + "-00f067aa0ba902b7-01", ""},                    // forbidden version
        {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", ""},  // upper case
        {"00-" + kTrace + "-00f067aa0ba902b7", ""},                       // no flags
        {"garbage", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traceparent);
        // One process serves all the cases and its output keeps the earlier lines, so each case
        // needs an id of its own to find just its lines.
        std::string id = "traced-" + std::to_string(++n);
        request(service->port(), "POST", "/api/v1/auth/login",
                {{"Content-Type", "application/json"},
                 {"X-Request-Id", id},
                 {"traceparent", c.traceparent}},
                kSignIn);
        int lines = 0;
        for (const auto& o : lines_after_request(*service, id)) {
            if (o.value("request_id", "") != id) continue;
            ++lines;
            // value() gives the empty default when the key is absent, so the cases with an empty
            // trace_id expect lines without one.
            EXPECT_EQ(o.value("trace_id", ""), c.trace_id) << o.dump();
        }
        EXPECT_GT(lines, 1);  // the request line and its statements
    }
}

// Under journald every line leads with its syslog priority, in either format, so that
// `journalctl -p` filters by level.
TEST(LogFormat, UnderJournaldEveryLineStartsWithItsPriority) {
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const bool json = std::string(format) == "json";
        Env env = sqlite_env({{"LOG_FORMAT", format},
                              {"JOURNAL_STREAM", "8:12345"},
                              {"GOOGLE_CLIENT_ID", ""},
                              {"GCS_WHERE_FILE_STORED", "local"}});
        auto service = started_service(env);
        ASSERT_NE(service, nullptr);
        request(service->port(), "GET", "/api/v1/", {{"X-Request-Id", "journal-1"}});
        // Text lines do not show the request id, so there the wait is for the [HTTP] tag instead.
        ASSERT_TRUE(wait_for_output(*service, json ? "\"journal-1\"" : "[HTTP] "));
        EXPECT_EQ(service->stop(SIGTERM), 0);

        // The same environment plus a bad worker count gives a run that ends at start-up, so its
        // error line can be checked for a priority with the rest.
        env["HTTP_WORKERS"] = "many";
        ServiceProcess refused(env);
        auto result = refused.run({});
        EXPECT_EQ(result.exit_status, 1);

        int warnings = 0;
        for (const std::string& line : lines_of(service->out() + service->err() + result.err)) {
            // A priority and at least one character of text, as in "<6>x", make four, which keeps
            // the indexing and the substr(3) below in range.
            ASSERT_GE(line.size(), 4u) << line;
            ASSERT_TRUE(line[0] == '<' && line[2] == '>' && line[1] >= '0' && line[1] <= '7')
                << line;
            std::string priority = line.substr(0, 3);
            std::string rest = line.substr(3);
            if (json) {
                auto parsed = nlohmann::json::parse(rest, nullptr, false);
                ASSERT_TRUE(parsed.is_object()) << line;
                const std::map<std::string, std::string> kPriorities = {
                    {"error", "<3>"}, {"warn", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
                // A line without a level counts as debug and needs <7>. A level that is not in the
                // table makes at() throw, which fails the test.
                EXPECT_EQ(priority, kPriorities.at(parsed.value("level", "debug"))) << line;
                warnings += parsed.value("level", "") == "warn";
            } else if (rest.starts_with("Warning: ")) {
                EXPECT_EQ(priority, "<4>") << line;
                ++warnings;
            } else if (rest.starts_with("HTTP_WORKERS")) {
                // Reached when the setting's name follows the priority directly. With a time stamp
                // in between, the name comes later in the line and the next branch checks it as an
                // error.
                ADD_FAILURE() << "the fatal line lost its time stamp: " << line;
            } else if (line.find("HTTP_WORKERS=\"many\"") != std::string::npos) {
                EXPECT_EQ(priority, "<3>") << line;
            } else {
                EXPECT_EQ(priority, "<6>") << line;
            }
        }
        // The counter starts at 0 for each format, so both must give exactly one warning, which
        // also shows that the <4> check was reached.
        EXPECT_EQ(warnings, 1);  // GOOGLE_CLIENT_ID
    }
}
