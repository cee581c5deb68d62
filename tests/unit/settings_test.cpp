/*
 * Checks how configuration text becomes usable values: lines of an environment file end up in the
 * process environment, while single settings pass through parsers for flags, ports, numbers, the
 * metrics address and the allowed origins. Most parser tests run a table of inputs and expected
 * results through a loop. The environment tests change the real process environment and read it
 * back through env_or, so what they set outlasts the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app/start.hpp"
#include "config/allowed_origins.hpp"
#include "config/env_file.hpp"
#include "config/settings.hpp"

namespace {

// The fallback appears only for an unset variable. One that is set but empty comes back as "", so
// a test can tell the two apart.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

}  // namespace

TEST(EnvFile, LinesAreAppliedVerbatim) {
    ::setenv("LWT_PRESET", "from-environment", 1);
    ::unsetenv("LWT_UNTOUCHED");
    // LWT_PRESET already has a value, to show that a line replaces it even with an empty one.
    // Lines without '=' or without a name do not make the call fail.
    std::istringstream in(
        "LWT_KEY=a=b\n"
        "LWT_PRESET=\n"
        "LWT_UNTOUCHED\n"
        "\n"
        "LWT_CRLF=value\r\n"
        "#LWT_HASH=1\n"
        "LWT_SPACED = 1\n"
        "=ignored\n"
        "LWT_LATER=first\n"
        "LWT_LATER=second\n"
        "LWT_LAST=no newline");
    ASSERT_TRUE(lw::config::apply_env_lines(in).ok());
    // The split is at the first '=', so later ones belong to the value.
    EXPECT_EQ(env_or("LWT_KEY", "?"), "a=b");
    EXPECT_EQ(env_or("LWT_PRESET", "?"), "");
    EXPECT_EQ(env_or("LWT_UNTOUCHED", "unset"), "unset");
    EXPECT_EQ(env_or("LWT_CRLF", "?"), "value");
    // A leading '#' starts no comment; it becomes part of the name.
    EXPECT_EQ(env_or("#LWT_HASH", "?"), "1");
    // Blanks around '=' are kept: the name ends in one and the value begins with one.
    EXPECT_EQ(env_or("LWT_SPACED ", "?"), " 1");
    EXPECT_EQ(env_or("LWT_LATER", "?"), "second");
    EXPECT_EQ(env_or("LWT_LAST", "?"), "no newline");
}

// Lines take effect as they are read, and a failure does not undo them. The long value has 70 *
// 1024 = 71680 characters; the line before it stays applied and the one after it is not reached.
TEST(EnvFile, OverlongLineStopsAfterEarlierLines) {
    std::string text =
        "LWT_BEFORE=kept\nLWT_LONG=" + std::string(70 * 1024, 'x') + "\nLWT_AFTER=x\n";
    ::unsetenv("LWT_AFTER");
    std::istringstream in(text);
    auto status = lw::config::apply_env_lines(in);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(env_or("LWT_BEFORE", "?"), "kept");
    EXPECT_EQ(env_or("LWT_AFTER", "unset"), "unset");
}

TEST(EnvFile, MissingFileIsAnError) {
    auto status = lw::config::apply_env_file("/nonexistent/.env");
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error().find("/nonexistent/.env"), std::string::npos);
}

TEST(Settings, DebugFlagSpellings) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(lw::config::parse_debug_flag(yes)) << yes;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "TRUE ", "tRuE"}) {
        EXPECT_FALSE(lw::config::parse_debug_flag(no)) << no;
    }
}

// Empty or blank text, "0" and "null" in any mix of case give 2222. Other text is passed on
// untouched, neither trimmed nor normalised: " 8080" keeps its blank and "00" does not count as
// "0".
TEST(Settings, PortFallsBackTo2222) {
    struct Case {
        std::string configured, expected;
    } cases[] = {
        {"", "2222"},     {"0", "2222"},    {"   ", "2222"},    {"NULL", "2222"},
        {"nUlL", "2222"}, {"8080", "8080"}, {" 8080", " 8080"}, {"00", "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(lw::app::choose_port(c.configured), c.expected);
}

// What the start-up check accepts is what the code that uses the value reads.
TEST(Settings, NumbersAreReadAsTheCheckAcceptsThem) {
    using std::chrono::seconds;
    // A text can be a valid number and still no usable setting: "-3" and "0" parse, but both
    // settings then take their default. 3000000000 does not fit a 32-bit int, so the count falls
    // back to 16, while the time limit is capped at 86400 seconds, one day.
    struct Case {
        std::string text;
        std::optional<long long> number;
        int count;           // parse_count_setting(text, 16)
        seconds time_limit;  // parse_seconds_setting(text, 30 s)
    } cases[] = {
        {"8", 8, 8, seconds(8)},
        {"+8", 8, 8, seconds(8)},
        {"-3", -3, 16, seconds(30)},
        {"0", 0, 16, seconds(30)},
        {"", std::nullopt, 16, seconds(30)},
        {" 8", std::nullopt, 16, seconds(30)},
        {"8 ", std::nullopt, 16, seconds(30)},
        {"16abc", std::nullopt, 16, seconds(30)},
        {"+-3", std::nullopt, 16, seconds(30)},
        {"++3", std::nullopt, 16, seconds(30)},
        {"99999999999999999999", std::nullopt, 16, seconds(30)},
        {"3000000000", 3000000000LL, 16, seconds(86400)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lw::config::parse_whole_number(c.text), c.number) << c.text;
        EXPECT_EQ(lw::config::parse_count_setting(c.text, 16), c.count) << c.text;
        EXPECT_EQ(lw::config::parse_seconds_setting(c.text, seconds(30)), c.time_limit) << c.text;
    }
}

// parse_bool has a third outcome for text it does not recognise, and the flag readers treat it
// differently: parse_debug_flag takes "yes" as off, parse_enabled_flag takes it as on.
TEST(Settings, OneBooleanRule) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_EQ(lw::config::parse_bool(yes), std::optional<bool>(true)) << yes;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_EQ(lw::config::parse_bool(no), std::optional<bool>(false)) << no;
        EXPECT_FALSE(lw::config::parse_enabled_flag(no)) << no;
    }
    for (const char* neither : {"", "yes", "no", "on", "tRuE", "TRUE ", " 1"}) {
        EXPECT_EQ(lw::config::parse_bool(neither), std::nullopt) << neither;
        EXPECT_TRUE(lw::config::parse_enabled_flag(neither)) << neither;
    }
}

TEST(Settings, MetricsAddress) {
    struct Case {
        const char* text;
        const char* host;  // null when refused
        const char* port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", "9464"},
        {":9464", "0.0.0.0", "9464"},
        {"0.0.0.0:1", "0.0.0.0", "1"},
        {"[::1]:65535", "::1", "65535"},
        {"127.0.0.1:09464", "127.0.0.1", "9464"},
        {"localhost:9464", nullptr, nullptr},
        {"127.0.0.1", nullptr, nullptr},
        {"127.0.0.1:", nullptr, nullptr},
        {"127.0.0.1:0", nullptr, nullptr},
        {"127.0.0.1:65536", nullptr, nullptr},
        {"127.0.0.1:94a", nullptr, nullptr},
        {"127.0.0.1:+9464", nullptr, nullptr},
        {"::1:9464", nullptr, nullptr},
        {"[]:9464", nullptr, nullptr},
        {"[127.0.0.1]:9464", nullptr, nullptr},
        {" 127.0.0.1:9464", nullptr, nullptr},
        {"9464", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = lw::config::parse_metrics_address(c.text);
        if (!c.host) {
            EXPECT_FALSE(parsed.ok());
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        ASSERT_TRUE(parsed->has_value());
        EXPECT_EQ((*parsed)->host, c.host);
        EXPECT_EQ((*parsed)->port, c.port);
    }
    // Empty text is no error: the outer result is ok and the inner optional is empty, meaning that
    // no address was given.
    auto none = lw::config::parse_metrics_address("");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(lw::config::parse_metrics_address("127.0.0.1:94\n64").ok());
}

TEST(Settings, AllowedOrigins) {
    struct Case {
        const char* text;
        std::vector<std::string> origins;  // empty when refused
    };
    // Blank text gives the two localhost defaults. Blanks after a comma are dropped, but one bad
    // or empty entry refuses the whole list. Accepted rows have at least one origin, so an empty
    // vector can stand for a refusal.
    const Case cases[] = {
        {"", {"http://localhost:3001", "http://localhost:50238"}},
        {"  ", {"http://localhost:3001", "http://localhost:50238"}},
        {"https://app.example.com", {"https://app.example.com"}},
        {"https://app.example.com, http://127.0.0.1:8080",
         {"https://app.example.com", "http://127.0.0.1:8080"}},
        {"http://[::1]:3000", {"http://[::1]:3000"}},
        {"http://localhost:65535", {"http://localhost:65535"}},
        {"https://app.example.com/", {}},                      // a path
        {"https://app.example.com/app", {}},                   // a path
        {"https://App.example.com", {}},                       // never sent in upper case
        {"HTTPS://app.example.com", {}},                       // nor the scheme
        {"app.example.com", {}},                               // no scheme
        {"*", {}},                                             // a wildcard would allow every site
        {"https://", {}},                                      // no host
        {"https://app.example.com:", {}},                      // an empty port
        {"https://app.example.com:0", {}},                     // port 0
        {"https://app.example.com:080", {}},                   // leading zero: never sent so
        {"https://app.example.com:70000", {}},                 // out of range
        {"https://user@app.example.com", {}},                  // user name
        {"https://app.example.com?x=1", {}},                   // query
        {"https://a.example.com,,https://b.example.com", {}},  // an empty entry
        {"https://a.example.com,", {}},                        // a trailing comma
        {"http://[::1", {}},                                   // unclosed IPv6
        {"http://[::1]x", {}},                                 // junk after the host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = lw::config::parse_allowed_origins(c.text);
        if (c.origins.empty()) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_FALSE(parsed.error().empty());
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(*parsed, c.origins);
    }
}
