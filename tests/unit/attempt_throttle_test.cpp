// The token buckets of sign-in and reset-mail throttling, on a clock the test moves.
#include <gtest/gtest.h>

#include "accounts/attempt_throttle.hpp"

using namespace lw::accounts;
using std::chrono::seconds;

namespace {

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    SteadyClock source() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(AttemptBuckets, ABurstIsSpentThenAttemptsComeBackEvenly) {
    FakeClock clock;
    // 3 at once, one back every 20 s.
    AttemptBuckets buckets({3, seconds(60)}, 100, clock.source());
    struct Step {
        const char* what;
        seconds advance;
        int spends;
        std::optional<seconds> wait;  // afterwards
    } steps[] = {
        {"untouched", seconds(0), 0, std::nullopt},
        {"two of three", seconds(0), 2, std::nullopt},
        {"the third", seconds(0), 1, seconds(20)},
        {"a spend with none left changes nothing", seconds(0), 1, seconds(20)},
        {"part way", seconds(15), 0, seconds(5)},
        {"one back", seconds(5), 0, std::nullopt},
        {"spent again", seconds(0), 1, seconds(20)},
        {"never more than the burst", seconds(3600), 3, seconds(20)},
        {"a fraction rounds up", seconds(19), 0, seconds(1)},
    };
    for (const auto& s : steps) {
        clock.now += s.advance;
        for (int i = 0; i < s.spends; ++i) buckets.spend("ani@mail.test");
        EXPECT_EQ(buckets.wait_for("ani@mail.test"), s.wait) << s.what;
    }
    EXPECT_EQ(buckets.wait_for("budi@mail.test"), std::nullopt);
}

TEST(AttemptBuckets, ResetAndGiveBackRestoreAttempts) {
    FakeClock clock;
    AttemptBuckets buckets({2, seconds(3600)}, 100, clock.source());
    buckets.spend("a");
    buckets.spend("a");
    ASSERT_TRUE(buckets.wait_for("a"));
    buckets.give_back("a");
    EXPECT_EQ(buckets.wait_for("a"), std::nullopt);
    buckets.give_back("a");
    buckets.give_back("a");  // not beyond the burst
    buckets.spend("a");
    buckets.spend("a");
    EXPECT_TRUE(buckets.wait_for("a"));
    buckets.reset("a");
    EXPECT_EQ(buckets.wait_for("a"), std::nullopt);
    EXPECT_EQ(buckets.size(), 0u);
    buckets.give_back("unknown");  // makes no bucket
    EXPECT_EQ(buckets.size(), 0u);
}

TEST(AttemptBuckets, TheTableKeepsAtMostItsKeysDroppingTheLongestUntouched) {
    FakeClock clock;
    AttemptBuckets buckets({1, seconds(3600)}, 3, clock.source());
    for (const char* key : {"a", "b", "c"}) buckets.spend(key);
    buckets.wait_for("a");  // touched: now "b" is the oldest
    for (int i = 0; i < 1000; ++i) buckets.spend("flood-" + std::to_string(i));
    EXPECT_EQ(buckets.size(), 3u);
    buckets.spend("d");
    buckets.spend("e");
    EXPECT_TRUE(buckets.wait_for("d"));
    EXPECT_TRUE(buckets.wait_for("e"));
    EXPECT_EQ(buckets.wait_for("a"), std::nullopt);  // dropped: a whole budget again
    EXPECT_EQ(buckets.size(), 3u);
}

TEST(AttemptThrottle, BothBudgetsAreSpentTogetherOrNotAtAll) {
    FakeClock clock;
    // Accounts: 2 per hour; addresses: 3 per hour.
    AttemptThrottle throttle({2, seconds(3600)}, {3, seconds(3600)}, 100, clock.source());
    struct Step {
        const char* what;
        std::string account, address;
        std::optional<seconds> wait;
    } steps[] = {
        {"first", "ani", "10.0.0.1", std::nullopt},
        {"second", "ani", "10.0.0.1", std::nullopt},
        {"account spent", "ani", "10.0.0.1", seconds(1800)},
        {"account spent, from elsewhere", "ani", "10.0.0.2", seconds(1800)},
        {"another account", "budi", "10.0.0.1", std::nullopt},
        {"address spent", "citra", "10.0.0.1", seconds(1200)},
        {"refusals spent nothing", "citra", "10.0.0.2", std::nullopt},
    };
    for (const auto& s : steps)
        EXPECT_EQ(throttle.try_spend(s.account, s.address), s.wait) << s.what;
    // A success makes the account whole and returns the address's attempt.
    throttle.succeeded("ani", "10.0.0.1");
    EXPECT_EQ(throttle.try_spend("ani", "10.0.0.1"), std::nullopt);
    EXPECT_EQ(throttle.try_spend("ani", "10.0.0.3"), std::nullopt);
    EXPECT_EQ(throttle.try_spend("ani", "10.0.0.3"), seconds(1800));
    // Both short: the longer wait of the two is the one given.
    clock.now += seconds(900);
    EXPECT_EQ(throttle.try_spend("budi", "10.0.0.1"), seconds(300));
    EXPECT_EQ(throttle.try_spend("ani", "10.0.0.1"), seconds(900));
}

TEST(AttemptThrottle, KeysAreTheIdentifiersAsLookedUp) {
    struct Case {
        std::string typed, key;
    } cases[] = {
        {"Ani@Mail.Test", "ani@mail.test"},   {"ani@mail.test   ", "ani@mail.test"},
        {"08123456789", "+628123456789"},     {"628123456789", "+628123456789"},
        {" ani@mail.test", " ani@mail.test"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(throttle_key(c.typed), c.key) << c.typed;
}
