// The service's log lines as an operator reads them: LOG_FORMAT=json writes one object per
// request and per statement, each with the request's id, which every answer also carries.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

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
        if (line.empty() || line.front() != '{') continue;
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto objects = json_lines(service.out());
        for (const auto& o : objects) {
            if (o.value("request_id", "") == request_id && o.contains("status")) return objects;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no request line for " << request_id << " in:\n" << service.out();
    return {};
}

}  // namespace

TEST(LogFormat, JsonLinesCarryTheRequestIdFromAnswerToStatements) {
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"}, {"DB_DEBUG_MODE", "true"}}));
    ASSERT_NE(service, nullptr);
    auto reply = request(service->port(), "POST", "/api/v1/auth/login?token=a.b.c",
                         {{"Content-Type", "application/json"}, {"X-Request-Id", "sign-in.1"}},
                         R"({"email":"nobody@example.com","password":"wrong"})");
    EXPECT_EQ(reply.header("x-request-id"), "sign-in.1");

    auto objects = lines_after_request(*service, "sign-in.1");
    int statements = 0;
    for (const auto& o : objects) {
        EXPECT_TRUE(o.contains("time") && o.contains("level")) << o.dump();
        if (o.value("request_id", "") != "sign-in.1") continue;
        if (o.contains("statement")) {
            ++statements;
            EXPECT_TRUE(o.contains("duration_ms") && o.contains("rows")) << o.dump();
            // Bound values never reach the log.
            EXPECT_EQ(o.dump().find("nobody@example.com"), std::string::npos) << o.dump();
        } else {
            EXPECT_EQ(o.value("method", ""), "POST");
            EXPECT_EQ(o.value("target", ""), "/api/v1/auth/login?token=***");
            EXPECT_EQ(o.value("status", 0), reply.status);
            EXPECT_EQ(o.value("bytes", 0u), reply.body.size());
            EXPECT_EQ(o.value("client", ""), "127.0.0.1");
        }
    }
    EXPECT_GT(statements, 0) << service->out();
}

TEST(LogFormat, AnIdThatIsNotAPlainTokenIsReplaced) {
    auto service = started_service(sqlite_env({{"LOG_FORMAT", "json"}}));
    ASSERT_NE(service, nullptr);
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
    for (int attempt = 0; attempt < 100 && service->out().find("[HTTP] ") == std::string::npos;
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string out = service->out();
    EXPECT_NE(out.find("[HTTP] "), std::string::npos) << out;
    EXPECT_EQ(out.find("plain-7"), std::string::npos) << out;
    EXPECT_TRUE(json_lines(out).empty()) << out;
}
