// Command words, exit statuses, the fatal line and the settings file.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

TEST(Process, UnknownWordsEndWithStatusZero) {
    ServiceProcess p(Env{{"MAIN_DB_IS_PORT", ""}});
    auto result = p.run({"serve"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.find("Starting the application"), std::string::npos);
}

TEST(Process, InvalidPortIsFatalWithTimestamp) {
    ServiceProcess p(Env{{"MAIN_PORT", " 8080"}, {"MAIN_MODE", "release"}});
    auto result = p.run({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp : 8080: invalid port\n)")))
        << result.err;
    EXPECT_NE(result.out.find("Starting the application...\n"), std::string::npos);
}

TEST(Process, SettingsAreReadFromTheEnvironmentWithoutDotEnv) {
    ServiceProcess p(Env{{"MAIN_MODE", "release"}}, "", false);
    ASSERT_TRUE(p.start()) << p.err();
    EXPECT_EQ(request(p.port(), "GET", "/api/v1/").status, 200);
    EXPECT_EQ(p.stop(SIGINT), 0);
    EXPECT_NE(p.out().find(".env"), std::string::npos);  // the open error is reported
}

TEST(Process, DotEnvOverridesTheEnvironment) {
    int port = free_port();
    ServiceProcess p(Env{{"MAIN_PORT", "1"}, {"MAIN_MODE", "release"}},
                     "MAIN_PORT=" + std::to_string(port) + "\r\n");
    ASSERT_TRUE(p.start(port)) << p.err();
    EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Process, EmptySigningKeyIsAnnouncedOnce) {
    auto p = started_service({});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stop(SIGTERM), 0);
    std::string out = p->out();
    auto first = out.find("JWT_SECRET is empty");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("JWT_SECRET is empty", first + 1), std::string::npos);
}

TEST(Process, DebugModeListsRoutes) {
    ServiceProcess p(Env{{"MAIN_PATH_PUBLIC", "public"}});
    ASSERT_TRUE(p.start()) << p.err();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_NE(p.out().find("/api/v1/public/template/*filepath"), std::string::npos) << p.out();
}
