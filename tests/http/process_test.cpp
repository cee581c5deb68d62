// Command words, --version and --help, exit statuses, the fatal line and the settings file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d MAIN_PORT=" 8080": not a port number; )"
            R"(accepted: a port number from 1 to 65535; empty, 0, blanks or null for 2222\n)")))
        << result.err;
    EXPECT_EQ(result.out.find("Starting the application"), std::string::npos);  // checked before
}

TEST(Process, BusyPortIsFatalWithTimestamp) {
    int port = free_port();
    ServiceProcess first(Env{{"MAIN_PORT", std::to_string(port)}, {"MAIN_MODE", "release"}});
    ASSERT_TRUE(first.start(port)) << first.err();
    ServiceProcess second(Env{{"MAIN_PORT", std::to_string(port)}, {"MAIN_MODE", "release"}});
    auto result = second.run({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(
        std::regex_match(result.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :)" +
                                                std::to_string(port) + R"(: bind: .*\n)")))
        << result.err;
    EXPECT_NE(result.out.find("Starting the application...\n"), std::string::npos);
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

// Both answer before any setting is read: no .env, broken settings, other words.
TEST(Process, VersionAndHelpEndWithStatusZero) {
    ServiceProcess p(Env{{"HTTP_WORKERS", "abc"}, {"MAIN_DB_DRIVER", "oracle"}}, "", false);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--version"}, {"migrate", "--version", "--help"}}) {
        auto version = p.run(words);
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_TRUE(
            std::regex_match(version.out, std::regex("lodgeway " + std::string(LW_PROJECT_VERSION) +
                                                     R"( \(([0-9a-f]{4,}|unknown)\)\n)")))
            << version.out;
        EXPECT_EQ(version.err, "");
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"seed", "--help"}}) {
        auto help = p.run(words);
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_TRUE(help.out.starts_with("Usage: lodgeway [WORD...]\n")) << help.out;
        for (const char* named : {"migrate", "seed", "starter-role", "--version", ".env"}) {
            EXPECT_NE(help.out.find(named), std::string::npos) << named;
        }
        EXPECT_EQ(help.out.find("Data Role Utama"), std::string::npos);  // seed did not run
    }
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

// The service's umask (0027, under systemd or not): the SQLite file is its owner's and group's.
TEST(Process, FilesItMakesAreNotWorldReadable) {
    ServiceProcess p(Env{
        {"MAIN_DB_IS_PORT", "true"}, {"MAIN_DB_DRIVER", "sqlite"}, {"MAIN_DB_NAME", "private.db"}});
    auto result = p.run({"migrate"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat((p.dir() + "/private.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Process, DebugModeListsRoutes) {
    ServiceProcess p(Env{{"MAIN_PATH_PUBLIC", "public"}});
    ASSERT_TRUE(p.start()) << p.err();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_NE(p.out().find("/api/v1/public/template/*filepath"), std::string::npos) << p.out();
}
