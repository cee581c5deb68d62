// The start-up check of the settings through the service binary: a value it cannot use ends
// the process with one line per setting, one whose meaning stands starts it with a warning.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

const std::string kSecret = "a-signing-key-of-thirty-two-bytes";
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Settings under which the service starts without any warning.
Env clean_env(int port) {
    return Env{{"MAIN_PORT", std::to_string(port)}, {"MAIN_MODE", "release"},
               {"MAIN_DB_IS_PORT", "true"},         {"MAIN_DB_DRIVER", "sqlite"},
               {"MAIN_DB_NAME", "settings.db"},     {"JWT_SECRET", kSecret},
               {"JWT_TIME_TO_LIVE", "3600"},        {"GCS_WHERE_FILE_STORED", "local"},
               {"GOOGLE_CLIENT_ID", "client-1"}};
}

Env with(Env env, const Env& changes) {
    for (const auto& [name, value] : changes) env[name] = value;
    return env;
}

std::string regex_escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::vector<std::string> warning_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = out.find("Warning: ", at)) != std::string::npos) {
        std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

const std::string kWholeSeconds = "; accepted: whole seconds from 1 to 86400, or empty for ";
const std::string kBooleans = "1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False";
const std::string kLifetime =
    "; accepted: whole seconds from 1 to 315360000 (ten years), such as 3600";
const std::string kOrigins =
    "; accepted: http:// or https:// followed by the host (and port), such as "
    "https://api.example.com";
const std::string kDatabaseLink =
    "; accepted: exactly true (TCP) or false (instance socket); anything else, empty included, "
    "starts the service without a database";
const std::string kDrivers =
    "; accepted: postgres, mysql or sqlite (through an instance socket: postgres or mysql)";

TEST(SettingsCheck, UnusableValuesEndStartUpWithOneLineEach) {
    struct Case {
        Env changes;
        std::string line;  // on standard error after the time stamp
    };
    const Case cases[] = {
        {{{"JWT_TIME_TO_LIVE", ""}},
         "JWT_TIME_TO_LIVE is empty: every sign-in would fail" + kLifetime},
        {{{"JWT_TIME_TO_LIVE", "1h"}},
         "JWT_TIME_TO_LIVE=\"1h\": not a whole number of seconds: every sign-in would fail" +
             kLifetime},
        {{{"JWT_TIME_TO_LIVE", "-60"}}, "JWT_TIME_TO_LIVE=\"-60\": out of range" + kLifetime},
        {{{"MAIN_CLIENT_ORIGIN", "api.example.com"}},
         "MAIN_CLIENT_ORIGIN=\"api.example.com\": no http:// or https:// scheme" + kOrigins},
        {{{"MAIN_CLIENT_ORIGIN", "https://"}},
         "MAIN_CLIENT_ORIGIN=\"https://\": no http:// or https:// scheme" + kOrigins},
        {{{"HTTP_WORKERS", "abc"}},
         "HTTP_WORKERS=\"abc\": not a whole number; accepted: a whole number from 1 to 4096, or "
         "empty for 16"},
        {{{"DB_POOL_SIZE", "-3"}},
         "DB_POOL_SIZE=\"-3\": out of range; accepted: a whole number from 1 to 1000, or empty "
         "for 16"},
        {{{"HTTP_THREADS", "0"}},
         "HTTP_THREADS=\"0\": out of range; accepted: a whole number from 1 to 256, or empty for "
         "1"},
        {{{"HTTP_MAX_CONNECTIONS", "16abc"}},
         "HTTP_MAX_CONNECTIONS=\"16abc\": not a whole number; accepted: a whole number from 1 to "
         "1000000, or empty for 10000"},
        {{{"HTTP_CONNECTIONS_PER_ADDRESS_PERCENT", "101"}},
         "HTTP_CONNECTIONS_PER_ADDRESS_PERCENT=\"101\": out of range; accepted: a whole number "
         "from 1 to 100, or empty for 10"},
        {{{"MAIL_TIMEOUT", "30s"}},
         "MAIL_TIMEOUT=\"30s\": not a whole number of seconds" + kWholeSeconds + "30"},
        {{{"STORAGE_TIMEOUT", "0"}}, "STORAGE_TIMEOUT=\"0\": out of range" + kWholeSeconds + "60"},
        {{{"DB_STATEMENT_TIMEOUT", " 5"}},
         "DB_STATEMENT_TIMEOUT=\" 5\": not a whole number of seconds" + kWholeSeconds + "30"},
        {{{"GOOGLE_KEYS_TIMEOUT", "3s"}},
         "GOOGLE_KEYS_TIMEOUT=\"3s\": not a whole number of seconds" + kWholeSeconds + "3"},
        {{{"SIGN_IN_ACCOUNT_ATTEMPTS", "0"}},
         "SIGN_IN_ACCOUNT_ATTEMPTS=\"0\": out of range; accepted: a whole number from 1 to "
         "1000000, or empty for 10"},
        {{{"SIGN_IN_ADDRESS_ATTEMPTS", "lots"}},
         "SIGN_IN_ADDRESS_ATTEMPTS=\"lots\": not a whole number; accepted: a whole number from 1 "
         "to 1000000, or empty for 100"},
        {{{"SIGN_IN_ACCOUNT_WINDOW", "15m"}},
         "SIGN_IN_ACCOUNT_WINDOW=\"15m\": not a whole number of seconds" + kWholeSeconds + "900"},
        {{{"SIGN_IN_ADDRESS_WINDOW", "-900"}},
         "SIGN_IN_ADDRESS_WINDOW=\"-900\": out of range" + kWholeSeconds + "900"},
        {{{"METRICS_ENABLED", "tRuE"}},
         "METRICS_ENABLED=\"tRuE\": not a boolean; accepted: " + kBooleans + ", or empty for true"},
        {{{"DOCS_ENABLED", "no"}},
         "DOCS_ENABLED=\"no\": not a boolean; accepted: " + kBooleans + ", or empty for true"},
        {{{"MAIN_DB_DRIVER", "oracle"}},
         "MAIN_DB_DRIVER=\"oracle\": unsupported database driver" + kDrivers},
        {{{"MAIN_DB_DRIVER", ""}},
         "MAIN_DB_DRIVER is empty: a database is to be connected (MAIN_DB_IS_PORT=true) but no "
         "driver is named" +
             kDrivers},
        {{{"MAIN_DB_IS_PORT", "false"}},
         "MAIN_DB_DRIVER=\"sqlite\": unsupported through an instance socket "
         "(MAIN_DB_IS_PORT=false)" +
             kDrivers},
        {{{"MAIN_PORT", "00"}},
         "MAIN_PORT=\"00\": out of range; accepted: a port number from 1 to 65535; empty, 0, "
         "blanks or null for 2222"},
        {{{"MAIN_DB_PORT", "5432x"}},
         "MAIN_DB_PORT=\"5432x\": not a port number; accepted: a port number from 1 to 65535, or "
         "empty for the driver's default"},
        {{{"LOG_FORMAT", "JSON"}},
         "LOG_FORMAT=\"JSON\": not a log format; accepted: text, json, or empty for text"},
        // The line stays one line whatever the value holds.
        {{{"HTTP_WORKERS", "8\n\"9\"\x7f"}},
         "HTTP_WORKERS=\"8\\x0a\\\"9\\\"\\x7f\": not a whole number; accepted: a whole number "
         "from 1 to 4096, or empty for 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ServiceProcess p(with(clean_env(free_port()), c.changes));
        auto result = p.run({});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(kStamp + regex_escaped(c.line) + "\n")))
            << result.err;
        EXPECT_EQ(result.out.find("Starting the application"), std::string::npos) << result.out;
    }
}

TEST(SettingsCheck, EveryUnusableValueIsNamedAndCommandWordsDoNotRun) {
    ServiceProcess p(with(clean_env(free_port()), {{"HTTP_WORKERS", "many"},
                                                   {"MAIN_CLIENT_ORIGIN", "example.com"},
                                                   {"JWT_SECRET", "short"}}));
    auto result = p.run({"migrate"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out.find("Migration"), std::string::npos) << result.out;
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex(kStamp + "MAIN_CLIENT_ORIGIN=\"example.com\": .*\n" + kStamp +
                               "HTTP_WORKERS=\"many\": .*\n")))
        << result.err;
}

TEST(SettingsCheck, ValuesWhoseMeaningStandsStartWithOneWarning) {
    struct Case {
        Env changes;
        std::string warning;  // the only warning line on standard output
        int ready;            // status of GET /readyz
    };
    const Case cases[] = {
        {{{"JWT_SECRET", "0123456789abcdef"}},
         "Warning: JWT_SECRET (16 bytes): shorter than 32 bytes: the tokens it signs are easier "
         "to forge; accepted: 32 bytes or more (scripts/new-env makes one)",
         200},
        {{{"JWT_SECRET", ""}, {"JWT_TIME_TO_LIVE", ""}},
         "Warning: JWT_SECRET is empty: no access token will be issued or accepted; accepted: 32 "
         "bytes or more (scripts/new-env makes one)",
         200},
        {{{"TIMEZONE", "Mars/Olympus_Mons"}},
         "Warning: TIMEZONE=\"Mars/Olympus_Mons\": unknown time zone; accepted: a zone name under "
         "/usr/share/zoneinfo such as Asia/Jakarta, Local, UTC, or empty",
         200},
        {{{"GOOGLE_CLIENT_ID", ""}},
         "Warning: GOOGLE_CLIENT_ID is empty: Google sign-in trusts the account identifier sent "
         "by the client; accepted: the app's OAuth client id",
         200},
        {{{"GCS_WHERE_FILE_STORED", ""}},
         "Warning: GCS_WHERE_FILE_STORED is empty: uploaded files are not stored anywhere; "
         "accepted: gcs, s3 or local",
         200},
        {{{"MAIN_DB_IS_PORT", ""}},
         "Warning: MAIN_DB_IS_PORT is empty: the service starts without a database" + kDatabaseLink,
         503},
        // Compared exactly: TRUE and maybe connect nothing, and the service serves without.
        {{{"MAIN_DB_IS_PORT", "TRUE"}},
         "Warning: MAIN_DB_IS_PORT=\"TRUE\": neither true nor false: the service starts without "
         "a database, and every request that needs one fails" +
             kDatabaseLink,
         503},
        {{{"MAIN_DB_IS_PORT", "maybe"}},
         "Warning: MAIN_DB_IS_PORT=\"maybe\": neither true nor false: the service starts without "
         "a database, and every request that needs one fails" +
             kDatabaseLink,
         503},
        {{{"DB_DEBUG_MODE", "yes"}},
         "Warning: DB_DEBUG_MODE=\"yes\": not a boolean: read as false; accepted: " + kBooleans +
             ", or empty for false",
         200},
        {{{"GCS_WHERE_FILE_STORED", "GCS"}},
         "Warning: GCS_WHERE_FILE_STORED=\"GCS\": unknown storage back end: uploaded files are "
         "not stored, and /readyz says storage is not ok; accepted: gcs, s3 or local",
         503},
        {{{"DB_POOLSIZE", "8"}},
         "Warning: DB_POOLSIZE: not a setting; did you mean DB_POOL_SIZE?",
         200},
        {{{"MAIN_CLIENT_ORIGN", "http://a"}},
         "Warning: MAIN_CLIENT_ORIGN: not a setting; did you mean MAIN_CLIENT_ORIGIN?",
         200},
        {{{"DB_STATEMENT_TIMEOUT", "90000"}},
         "Warning: DB_STATEMENT_TIMEOUT=\"90000\": more than a day: 86400 seconds are used" +
             kWholeSeconds + "30",
         200},
        {{{"MAIN_MODE", "production"}},
         "Warning: MAIN_MODE=\"production\": not a mode: the routes are listed as in debug; "
         "accepted: release, debug, or empty for debug",
         200},
        // Plainly meant, and read so by every boolean setting: no warning at all.
        {{{"DB_DEBUG_MODE", "F"}, {"METRICS_ENABLED", "1"}, {"HTTP_PROXY", ""}}, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        int port = free_port();
        ServiceProcess p(with(clean_env(port), c.changes));
        ASSERT_TRUE(p.start(port)) << p.err();
        auto ready = request(port, "GET", "/readyz");
        EXPECT_EQ(p.stop(SIGTERM), 0);
        std::vector<std::string> expected;
        if (!c.warning.empty()) expected.push_back(c.warning);
        EXPECT_EQ(warning_lines(p.out()), expected) << p.out();
        EXPECT_EQ(p.err(), "");
        EXPECT_EQ(p.out().find("0123456789abcdef"), std::string::npos);  // a secret's length only
        EXPECT_EQ(ready.status, c.ready) << ready.body;
    }
}

// The command words read the settings as the server does, but not MAIN_DB_IS_PORT (they
// always connect over TCP) nor the storage back end; the warnings of loading (the time zone,
// keys that are no setting, from .env too) are written for them as well.
TEST(SettingsCheck, CommandWordsRunWhereTheServerWouldStartWithAWarning) {
    ServiceProcess p(with(clean_env(free_port()), {{"MAIN_DB_IS_PORT", "maybe"},
                                                   {"GCS_WHERE_FILE_STORED", "nowhere"},
                                                   {"TIMEZONE", "Mars/Olympus_Mons"},
                                                   {"DB_DEBUG_MODE", "yes"}}),
                     "MAIL_APIKEY=k\n");
    auto result = p.run({"migrate", "seed"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Migration successfully completed!"), std::string::npos);
    EXPECT_NE(result.out.find("Create default data successfully completed!"), std::string::npos);
    EXPECT_EQ(warning_lines(result.out),
              (std::vector<std::string>{
                  "Warning: TIMEZONE=\"Mars/Olympus_Mons\": unknown time zone; accepted: a zone "
                  "name under /usr/share/zoneinfo such as Asia/Jakarta, Local, UTC, or empty",
                  "Warning: MAIL_APIKEY: not a setting; did you mean MAIL_API_KEY?"}))
        << result.out;
}

}  // namespace
