/*
 * Checks that instants survive the trip to text and back: formatting for RFC 3339 and SQL, parsing
 * of timestamps with and without a zone, and the limits of the supported range. Expected values
 * are built from calendar parts by a small helper, not by the parser under test. The last test
 * joins both directions by parsing what the formatters wrote for the two outermost instants.
 */
#include <gtest/gtest.h>

#include "store/value.hpp"
#include "util/time.hpp"

using namespace std::chrono;

namespace {

// The offset is in microseconds, so sums of hours, minutes and seconds convert to it without a
// cast or loss.
lw::Instant at(int y, unsigned mo, unsigned d, microseconds into_day = {}) {
    return sys_days{year{y} / mo / d} + into_day;
}

}  // namespace

TEST(TimeFormat, Rfc3339DropsTrailingFractionZeros) {
    lw::Instant base = at(2026, 12, 15, hours{13} + minutes{5} + seconds{9});
    EXPECT_EQ(lw::format_rfc3339(base), "2026-12-15T13:05:09Z");
    // 120 ms is written as .12, and a whole second gets no fraction at all.
    EXPECT_EQ(lw::format_rfc3339(base + milliseconds{120}), "2026-12-15T13:05:09.12Z");
    EXPECT_EQ(lw::format_rfc3339(base + microseconds{1}), "2026-12-15T13:05:09.000001Z");
    EXPECT_EQ(lw::format_sql_utc(base + microseconds{5}, 6), "2026-12-15 13:05:09.000005");
    // The SQL form has a fixed number of fraction digits and cuts the rest: 5 microseconds at
    // three digits gives .000. With zero digits the point goes too.
    EXPECT_EQ(lw::format_sql_utc(base + microseconds{5}, 3), "2026-12-15 13:05:09.000");
    EXPECT_EQ(lw::format_sql_utc(base, 0), "2026-12-15 13:05:09");
}

TEST(TimeParse, ReadsZonesAsTheSameInstant) {
    // 20:00 at +07 and 08:30 at -04:30 are both 13:00 UTC; a text without a zone is read as UTC.
    lw::Instant expected = at(2026, 12, 15, hours{13} + microseconds{250});
    for (const char* text : {"2026-12-15 13:00:00.00025", "2026-12-15T13:00:00.000250Z",
                             "2026-12-15 20:00:00.00025+07", "2026-12-15 20:00:00.00025+07:00",
                             "2026-12-15 08:30:00.00025-04:30",
                             // Digits past the microsecond are cut.
                             "2026-12-15T13:00:00.000250999Z"}) {
        auto t = lw::parse_timestamp(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, expected) << text;
    }
    for (const char* bad : {"", "2026-13-01 00:00:00", "2026-12-15", "2026-12-15 10:00:00 junk",
                            "2026-02-30 00:00:00", "2026-12-15 10:00:00.", "20261-12-15 10:00"}) {
        EXPECT_FALSE(lw::parse_timestamp(bad)) << bad;
    }
}

// Instants cover the years 1-9999 in UTC: texts beyond are refused, and the ends read back
// as they are written, also as PostgreSQL writes them in Asia/Jakarta (LMT +07:07:12 in year 1).
TEST(TimeParse, CoversTheYearsOneToNineThousandNineHundredNinetyNine) {
    // The range applies to the instant after the offset is taken off, not to the year as written:
    // 10000-01-01 06:59:59+07 is 9999-12-31 23:59:59 UTC and so still fits.
    struct Case {
        const char* text;
        lw::Instant expected;
    } cases[] = {
        {"0001-01-01 00:00:00", lw::kFirstInstant},
        {"0001-01-01T00:00:00Z", lw::kZeroTime},
        {"0001-01-01 07:07:12+07:07:12", lw::kFirstInstant},
        {"10000-01-01 06:59:59+07", at(9999, 12, 31, hours{23} + minutes{59} + seconds{59})},
        {"10000-01-01 06:59:59.999999+07", lw::kLastInstant},
        {"9999-12-31T23:59:59.999999Z", lw::kLastInstant},
        {"1943-06-01 09:00:00+09", at(1943, 6, 1)},
        {"1677-09-21T00:12:43Z", at(1677, 9, 21, minutes{12} + seconds{43})},
        {"2262-04-11T23:47:17Z", at(2262, 4, 11, hours{23} + minutes{47} + seconds{17})},
    };
    for (const auto& c : cases) {
        auto t = lw::parse_timestamp(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text;
        // A database cell that arrives as text must give the same instant as the parser.
        auto cell = lw::store::cell_time(std::string(c.text));
        ASSERT_TRUE(cell) << c.text;
        EXPECT_EQ(*cell, c.expected) << c.text;
    }
    // The second text lies one second before year 1 in UTC, since 07:07:11 minus 07:07:12 is -1 s.
    // The last one passes the end, as its offset adds an hour.
    for (const char* text : {"0000-12-31T23:59:59Z", "0001-01-01 07:07:11+07:07:12",
                             "10000-01-01T00:00:00Z", "9999-12-31T23:59:59-01:00"}) {
        EXPECT_FALSE(lw::parse_timestamp(text)) << text;
    }
    EXPECT_EQ(lw::format_rfc3339(lw::kFirstInstant), "0001-01-01T00:00:00Z");
    EXPECT_EQ(lw::format_rfc3339(lw::kLastInstant), "9999-12-31T23:59:59.999999Z");
    for (lw::Instant edge : {lw::kFirstInstant, lw::kLastInstant}) {
        for (std::string text : {lw::format_rfc3339(edge), lw::format_sql_utc(edge, 6)}) {
            auto back = lw::parse_timestamp(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, edge) << text;
        }
    }
}
