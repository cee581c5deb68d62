// The token buckets of sign-in and reset-mail throttling, on a clock the test moves.
#include <gtest/gtest.h>

#include "accounts/attempt_throttle.hpp"
#include "accounts/sign_in_throttle.hpp"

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

TEST(AttemptBuckets, HeldAttemptsTakeRoomButOnlySpentOnesCount) {
    FakeClock clock;
    AttemptBuckets buckets({2, seconds(3600)}, 100, clock.source());
    buckets.hold("a");
    buckets.hold("a");
    EXPECT_FALSE(buckets.has_room("a"));
    EXPECT_EQ(buckets.wait_for("a"), std::nullopt) << "nothing is spent yet";
    EXPECT_FALSE(buckets.spent_some("a"));
    buckets.settle("a", false);
    EXPECT_TRUE(buckets.has_room("a"));
    buckets.settle("a", true);
    EXPECT_TRUE(buckets.spent_some("a"));
    buckets.spend("a");
    EXPECT_EQ(buckets.wait_for("a"), seconds(1800));
    buckets.settle("a", true);  // nothing held: no effect
    buckets.reset("a");
    EXPECT_EQ(buckets.wait_for("a"), std::nullopt);
    EXPECT_EQ(buckets.size(), 0u) << "a whole bucket holding nothing is dropped";
    buckets.settle("unknown", true);  // makes no bucket
    EXPECT_EQ(buckets.size(), 0u);
}

TEST(AttemptBuckets, AFullTableDropsOnlyWholeBucketsNeverSpentOnes) {
    FakeClock clock;
    AttemptBuckets buckets({1, seconds(3600)}, 3, clock.source());
    for (const char* key : {"a", "b", "c"}) buckets.spend(key);
    // A flood of new keys finds no whole bucket to drop: the spent ones stay spent and the
    // newcomers are not counted.
    for (int i = 0; i < 1000; ++i) buckets.spend("flood-" + std::to_string(i));
    EXPECT_EQ(buckets.size(), 3u);
    for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(buckets.wait_for(key)) << key;
    EXPECT_EQ(buckets.wait_for("flood-1"), std::nullopt);
    // Attempts that only run and end leave nothing behind.
    for (int i = 0; i < 1000; ++i) {
        buckets.hold("ok-" + std::to_string(i));
        buckets.settle("ok-" + std::to_string(i), false);
    }
    EXPECT_EQ(buckets.size(), 3u);
    for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(buckets.wait_for(key)) << key;
    // Once whole again, the longest untouched make room.
    clock.now += seconds(1800);
    buckets.wait_for("c");  // touched, still spent
    clock.now += seconds(1800);
    buckets.spend("d");
    buckets.spend("e");
    EXPECT_TRUE(buckets.wait_for("d"));
    EXPECT_TRUE(buckets.wait_for("e"));
    EXPECT_EQ(buckets.size(), 3u);
}

namespace {

enum class Outcome { kFails, kSucceeds, kNone };

}  // namespace

// Per (account, address) 2, per address 4, per account from every address 3; nothing comes
// back during the test but where the clock is moved.
TEST(SignInThrottle, StrangersSpendTheirOwnBudgetsAndTheOwnerIsNeverRefused) {
    FakeClock clock;
    SignInThrottle throttle({.per_account = {2, seconds(3600)},
                             .per_address = {4, seconds(3600)},
                             .account_total = {3, seconds(3600)}},
                            100, clock.source());
    constexpr std::uint64_t kVictim = 7, kNobody = 0;
    struct Step {
        const char* what;
        std::string address;
        std::uint64_t account;  // kNobody: the look-up found no account
        Gate gate;
        std::optional<seconds> retry = std::nullopt;
        Outcome outcome = Outcome::kNone;
    } steps[] = {
        {"stranger's guess 1", "10.0.0.66", kVictim, Gate::kGo, {}, Outcome::kFails},
        {"stranger's guess 2", "10.0.0.66", kVictim, Gate::kGo, {}, Outcome::kFails},
        {"the stranger is refused", "10.0.0.66", kVictim, Gate::kRefuse, seconds(1800)},
        {"the owner signs in elsewhere", "10.0.0.1", kVictim, Gate::kGo, {}, Outcome::kSucceeds},
        {"a second stranger", "10.0.0.67", kVictim, Gate::kGo, {}, Outcome::kFails},
        // Three failures from every address: the total is spent.
        {"a clean address is slowed", "10.0.0.1", kVictim, Gate::kSlow, {}, Outcome::kSucceeds},
        {"a failing address is refused", "10.0.0.67", kVictim, Gate::kRefuse, seconds(1200)},
        {"unknown names spend the address", "10.0.0.9", kNobody, Gate::kGo, {}, Outcome::kFails},
        {"unknown 2", "10.0.0.9", kNobody, Gate::kGo, {}, Outcome::kFails},
        {"unknown 3", "10.0.0.9", kNobody, Gate::kGo, {}, Outcome::kFails},
        {"unknown 4", "10.0.0.9", kNobody, Gate::kGo, {}, Outcome::kFails},
        {"the address is spent", "10.0.0.9", kNobody, Gate::kRefuse, seconds(900)},
        {"even for a real account", "10.0.0.9", kVictim, Gate::kRefuse, seconds(900)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        GateDecision decision = throttle.enter_address(s.address);
        if (decision.gate == Gate::kGo && s.account != kNobody) {
            decision = throttle.enter_account(s.account, s.address);
            if (decision.gate == Gate::kRefuse) throttle.settle_address(s.address, false);
        }
        EXPECT_EQ(decision.gate, s.gate);
        if (s.retry) {
            EXPECT_EQ(decision.retry_after, *s.retry);
        }
        if (s.outcome == Outcome::kNone) continue;
        bool failed = s.outcome == Outcome::kFails;
        if (s.account != kNobody) throttle.settle_account(s.account, s.address, failed);
        throttle.settle_address(s.address, failed);
    }
    // The total comes back with time: the second stranger may guess again.
    clock.now += seconds(1200);
    EXPECT_EQ(throttle.enter_account(kVictim, "10.0.0.67").gate, Gate::kGo);
}

TEST(SignInThrottle, AttemptsInFlightWaitInsteadOfOverrunningABudget) {
    FakeClock clock;
    SignInThrottle throttle({.per_account = {2, seconds(3600)},
                             .per_address = {100, seconds(3600)},
                             .account_total = {100, seconds(3600)}},
                            100, clock.source());
    EXPECT_EQ(throttle.enter_account(1, "a").gate, Gate::kGo);
    EXPECT_EQ(throttle.enter_account(1, "a").gate, Gate::kGo);
    EXPECT_EQ(throttle.enter_account(1, "a").gate, Gate::kWait);
    // A success gives its place back (and forgives the pair); the waiting one goes on.
    throttle.settle_account(1, "a", false);
    EXPECT_EQ(throttle.enter_account(1, "a").gate, Gate::kGo);
    // Both running ones fail: nothing is left, and the next is refused, not kept waiting.
    throttle.settle_account(1, "a", true);
    throttle.settle_account(1, "a", true);
    EXPECT_EQ(throttle.enter_account(1, "a").gate, Gate::kRefuse);
}

TEST(AddressThrottle, AHeldAttemptIsSpentOnlyOnceItRan) {
    FakeClock clock;
    AddressThrottle throttle({2, seconds(600)}, 100, clock.source());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(throttle.try_hold("10.0.0.1"), std::nullopt);
        HeldAttempt never_ran(throttle, "10.0.0.1");  // a busy pool: given back
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(throttle.try_hold("10.0.0.1"), std::nullopt);
        HeldAttempt held(throttle, "10.0.0.1");
        held.spent();
    }
    EXPECT_EQ(throttle.try_hold("10.0.0.1"), seconds(300));
    EXPECT_EQ(throttle.try_hold("10.0.0.2"), std::nullopt);
}
