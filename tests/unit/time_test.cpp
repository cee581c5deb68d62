#include <gtest/gtest.h>

#include "util/time.hpp"

using namespace std::chrono;

TEST(TimeFormat, Rfc3339DropsTrailingFractionZeros) {
    lw::Instant base = sys_days{year{2026} / 12 / 15} + hours{13} + minutes{5} + seconds{9};
    EXPECT_EQ(lw::format_rfc3339(base), "2026-12-15T13:05:09Z");
    EXPECT_EQ(lw::format_rfc3339(base + milliseconds{120}), "2026-12-15T13:05:09.12Z");
    EXPECT_EQ(lw::format_rfc3339(base + nanoseconds{1}), "2026-12-15T13:05:09.000000001Z");
    EXPECT_EQ(lw::format_sql_utc(base + microseconds{5}, 6), "2026-12-15 13:05:09.000005");
}

TEST(TimeParse, ReadsZonesAsTheSameInstant) {
    lw::Instant expected = sys_days{year{2026} / 12 / 15} + hours{13} + microseconds{250};
    for (const char* text : {"2026-12-15 13:00:00.00025", "2026-12-15T13:00:00.000250Z",
                             "2026-12-15 20:00:00.00025+07", "2026-12-15 20:00:00.00025+07:00",
                             "2026-12-15 08:30:00.00025-04:30"}) {
        auto t = lw::parse_timestamp(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, expected) << text;
    }
    for (const char* bad : {"", "2026-13-01 00:00:00", "2026-12-15", "2026-12-15 10:00:00 junk",
                            "2026-02-30 00:00:00"}) {
        EXPECT_FALSE(lw::parse_timestamp(bad)) << bad;
    }
}

// An instant holds nanoseconds in 64 bits: texts outside that range are refused, not wrapped,
// and the instants at its ends are written and read back as they are.
TEST(TimeParse, RefusesWhatAnInstantCannotHold) {
    for (const char* text : {"1012-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                             "9999-12-31T23:59:59Z", "0001-01-01 00:00:00"}) {
        EXPECT_FALSE(lw::parse_timestamp(text)) << text;
    }
    for (lw::Instant edge : {lw::Instant::min(), lw::Instant::max()}) {
        std::string text = lw::format_rfc3339(edge);
        auto back = lw::parse_timestamp(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, edge) << text;
    }
}
