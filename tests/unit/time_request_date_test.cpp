// The request date format: "YYYY-MM-DD H[H]:MM:SS[.fraction]", read as UTC, and nothing else.
#include <gtest/gtest.h>

#include "util/time.hpp"

using namespace std::chrono;

TEST(RequestDate, ReadsTheFormAsUtc) {
    const sys_days june10{year{2024} / 6 / 10};
    struct Case {
        const char* text;
        lw::Instant expected;
    } cases[] = {
        {"2024-06-10 09:05:00", june10 + hours{9} + minutes{5}},
        {"2024-06-10 9:05:00", june10 + hours{9} + minutes{5}},
        {"2024-06-10 23:30:00", june10 + hours{23} + minutes{30}},
        {"2024-06-10 00:00:00", june10},
        {"2024-06-10 09:05:00.5", june10 + hours{9} + minutes{5} + milliseconds{500}},
        {"2024-06-10 09:05:00,25", june10 + hours{9} + minutes{5} + milliseconds{250}},
        {"2024-06-10 09:05:00.123456", june10 + hours{9} + minutes{5} + microseconds{123456}},
        // Nine digits are allowed; past the microsecond they are cut.
        {"2024-06-10 09:05:00.123456789", june10 + hours{9} + minutes{5} + microseconds{123456}},
        {"2024-02-29 12:00:00", sys_days{year{2024} / 2 / 29} + hours{12}},
        {"1943-06-01 00:00:00", sys_days{year{1943} / 6 / 1}},
        {"0001-01-01 00:00:00", lw::kZeroTime},
        {"9999-12-31 23:59:59",
         sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}},
        {"9999-12-31 23:59:59.999999999", lw::kLastInstant},
    };
    for (const auto& c : cases) {
        auto t = lw::parse_request_date(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error();
        EXPECT_EQ(*t, c.expected) << c.text;
    }
}

TEST(RequestDate, RefusesEverythingElseNamingTheTextAndTheForm) {
    for (const char* text : {
             "",
             "2024-06-10T09:05:00",             // RFC 3339 separator
             "2024-06-10 09:05:00Z",            // a zone
             "2024-06-10 09:05:00+07:00",       // an offset
             "2024-06-10 09:05",                // no seconds
             "2024-06-10",                      // no time
             "10-06-2024 09:05:00",             // day first
             "2024-6-10 09:05:00",              // one-digit month
             "2024-06-10  09:05:00",            // two blanks
             " 2024-06-10 09:05:00",            // leading blank
             "2024-06-10 09:05:00 ",            // trailing blank
             "2024-06-10 09:5:00",              // one-digit minute
             "2024-06-10 009:05:00",            // three-digit hour
             "2024-06-10 09:05:00.",            // a mark without digits
             "2024-06-10 09:05:00.1234567891",  // ten digits
             "2024-06-10 09:05:00:00",          // more fields
             "2024-02-30 10:00:00",             // no such day
             "2023-02-29 10:00:00",             // not a leap year
             "2024-13-01 10:00:00",             // no such month
             "2024-00-10 10:00:00",             // month zero
             "0000-06-10 10:00:00",             // year zero
             "2024-06-10 25:00:00",             // hour
             "2024-06-10 24:00:00",             // hour
             "2024-06-10 09:60:00",             // minute
             "2024-06-10 09:05:60",             // leap second
             "+024-06-10 09:05:00",             // a sign
             "yesterday",
         }) {
        auto t = lw::parse_request_date(text);
        ASSERT_FALSE(t) << text;
        EXPECT_NE(t.error().find(std::string("\"") + text + "\""), std::string::npos) << t.error();
        EXPECT_NE(t.error().find("YYYY-MM-DD HH:MM:SS"), std::string::npos) << t.error();
    }
}

TEST(Rfc3339, NeedsTheTAndAZone) {
    lw::Instant nine = sys_days{year{2024} / 6 / 10} + hours{9};
    for (const char* text : {"2024-06-10T09:00:00Z", "2024-06-10T16:00:00+07:00",
                             "2024-06-10T09:00:00.000Z", "2024-06-10T04:30:00-04:30"}) {
        auto t = lw::parse_rfc3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, nine) << text;
    }
    for (const char* text : {"2024-06-10 09:00:00Z", "2024-06-10T09:00:00", "2024-06-10 09:00:00",
                             "2024-06-10T09:00:00+07", "not-a-date", ""}) {
        EXPECT_FALSE(lw::parse_rfc3339(text)) << text;
    }
}
