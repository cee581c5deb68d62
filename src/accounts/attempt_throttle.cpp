/*
 * Limits attempts per key with token buckets and tells callers how long to wait. AttemptBuckets
 * keeps a map of buckets and the list touched_ in step, one list entry per bucket; each look-up
 * refills the bucket and moves it to the end, so the front is the one touched longest ago. It has
 * no lock of its own, so both throttles hold their mutex for a whole check and update.
 * AddressThrottle holds an attempt and settles it later, whereas ResetMailThrottle spends at once.
 * The shared throttles take their limits from the settings when first used.
 */
#include "accounts/attempt_throttle.hpp"

#include <algorithm>
#include <cmath>

#include "api/messages.hpp"
#include "config/settings.hpp"
#include "http/envelope.hpp"

namespace lw::accounts {

namespace {

// How many of the longest-untouched buckets a new key may look at for one that is whole.
constexpr int kMostLookedAtForRoom = 8;

}  // namespace

// Smallest values are forced here because later steps rely on them. A window of 0 would make
// per_second divide by zero, 0 attempts would do the same to wait_for, and a table for 0 keys
// would never count anybody.
AttemptBuckets::AttemptBuckets(AttemptLimits limits, std::size_t most_keys, SteadyClock clock)
    : limits_(limits), most_keys_(std::max<std::size_t>(most_keys, 1)), clock_(std::move(clock)) {
    limits_.attempts = std::max(limits_.attempts, 1);
    limits_.window = std::max(limits_.window, std::chrono::seconds(1));
}

double AttemptBuckets::per_second() const {
    return static_cast<double>(limits_.attempts) / static_cast<double>(limits_.window.count());
}

// Tokens grow with the time passed and stop at the full budget. With 5 attempts per 10 seconds the
// rate is 0.5, so a bucket at 1 token holds 3 after 4 seconds. Fractions are kept, so frequent
// calls lose nothing.
void AttemptBuckets::refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
    double elapsed = std::chrono::duration<double>(now - b.updated).count();
    if (elapsed <= 0) return;
    b.tokens = std::min<double>(limits_.attempts, b.tokens + elapsed * per_second());
    b.updated = now;
}

// Looks from the front of touched_ and drops the first bucket that is whole and holds nothing. The
// number of steps is capped, so a full table does not make each new key scan all of it.
bool AttemptBuckets::make_room(std::chrono::steady_clock::time_point now) {
    auto at = touched_.begin();
    for (int looked = 0; looked < kMostLookedAtForRoom && at != touched_.end(); ++looked, ++at) {
        auto found = buckets_.find(*at);
        Bucket& b = found->second;
        // The stored tokens date from the last touch, so without a refill a bucket that has
        // recovered since would still look spent. This does not move the key in touched_.
        refill(b, now);
        if (b.held == 0 && b.tokens >= limits_.attempts) {
            touched_.erase(at);
            buckets_.erase(found);
            return true;
        }
    }
    return false;
}

// The pointer stays good until that bucket is erased, as growth of an unordered_map does not move
// its elements. Callers must allow for null even with `make`, when the table is full and no room
// can be made.
AttemptBuckets::Bucket* AttemptBuckets::find(const std::string& key, bool make) {
    const auto now = clock_();
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (!make) return nullptr;
        if (buckets_.size() >= most_keys_ && !make_room(now)) return nullptr;
        // The key goes into the list first, because the new bucket stores the iterator to its own
        // entry.
        touched_.push_back(key);
        Bucket fresh{static_cast<double>(limits_.attempts), 0, now, std::prev(touched_.end())};
        return &buckets_.emplace(key, fresh).first->second;
    }
    Bucket& b = found->second;
    refill(b, now);
    // splice relinks the node without copying it, so b.age stays valid.
    touched_.splice(touched_.end(), touched_, b.age);
    return &b;
}

void AttemptBuckets::tidy(Buckets::iterator at) {
    if (at == buckets_.end()) return;
    const Bucket& b = at->second;
    if (b.held > 0 || b.tokens < limits_.attempts) return;
    // The list entry goes first: `b` refers into the bucket, so b.age could not be read once the
    // bucket is erased.
    touched_.erase(b.age);
    buckets_.erase(at);
}

// At 0.4 tokens and 0.5 tokens per second, the missing 0.6 takes 1.2 seconds and the answer is 2.
// The result is never below 1, so callers are not told to retry after 0 seconds.
std::optional<std::chrono::seconds> AttemptBuckets::wait_for(const std::string& key) {
    const Bucket* b = find(key, false);
    if (!b || b->tokens >= 1) return std::nullopt;
    // Less a hair, so that a wait of exactly n seconds is not rounded up to n + 1.
    double seconds = std::ceil((1 - b->tokens) / per_second() - 1e-6);
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(seconds)));
}

bool AttemptBuckets::has_room(const std::string& key) {
    const Bucket* b = find(key, false);
    // With 2 tokens and 2 attempts held nothing is left, although wait_for would still let the key
    // pass. An unknown key has its whole budget, which is at least 1.
    return !b || b->tokens - b->held >= 1;
}

bool AttemptBuckets::spent_some(const std::string& key) {
    const Bucket* b = find(key, false);
    return b && b->tokens < limits_.attempts;
}

void AttemptBuckets::hold(const std::string& key) {
    if (Bucket* b = find(key, true)) ++b->held;
}

void AttemptBuckets::settle(const std::string& key, bool spent) {
    Bucket* b = find(key, false);
    if (!b || b->held == 0) return;  // dropped meanwhile, or never counted
    --b->held;
    // The bucket may have less than one token by now, so the result stops at zero.
    if (spent) b->tokens = std::max(0.0, b->tokens - 1);
    // tidy may erase the bucket, so `b` must not be used after this.
    tidy(buckets_.find(key));
}

void AttemptBuckets::spend(const std::string& key) {
    Bucket* b = find(key, true);
    // Less than one token is left as it is, so refused attempts do not push the recovery further
    // away.
    if (b && b->tokens >= 1) b->tokens -= 1;
}

void AttemptBuckets::reset(const std::string& key) {
    Bucket* b = find(key, false);
    if (!b) return;
    b->tokens = limits_.attempts;
    // If attempts are still held, tidy keeps the bucket and their later settle calls find it.
    tidy(buckets_.find(key));
}

AddressThrottle::AddressThrottle(AttemptLimits limits, std::size_t most_keys, SteadyClock clock)
    : addresses_(limits, most_keys, std::move(clock)) {}

// The check and the hold happen under one lock, so two threads cannot both take the last attempt.
// With a budget of 3 and 3 running, wait_for gives nothing, has_room sees 3 - 3 = 0 and the caller
// is told 1 second. Each successful hold needs one settle, which HeldAttempt takes care of.
std::optional<std::chrono::seconds> AddressThrottle::try_hold(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (auto wait = addresses_.wait_for(address)) return wait;
    // Attempts running beyond the budget would all be spent at once: the last one waits for
    // what the running ones leave.
    if (!addresses_.has_room(address)) return std::chrono::seconds(1);
    addresses_.hold(address);
    return std::nullopt;
}

void AddressThrottle::settle(const std::string& address, bool spent) {
    std::lock_guard lock(mutex_);
    addresses_.settle(address, spent);
}

ResetMailThrottle::ResetMailThrottle(AttemptLimits per_account, AttemptLimits per_address,
                                     std::size_t most_keys, SteadyClock clock)
    : accounts_(per_account, most_keys, clock), addresses_(per_address, most_keys, clock) {}

// A refused request spends nothing, so asking again too early does not lengthen the wait.
std::optional<std::chrono::seconds> ResetMailThrottle::spend_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (auto wait = addresses_.wait_for(address)) return wait;
    addresses_.spend(address);
    return std::nullopt;
}

std::optional<std::chrono::seconds> ResetMailThrottle::spend_account(std::uint64_t account) {
    std::lock_guard lock(mutex_);
    // Accounts have a table of their own, so an id written as text cannot meet an address with the
    // same spelling.
    const std::string key = std::to_string(account);
    if (auto wait = accounts_.wait_for(key)) return wait;
    accounts_.spend(key);
    return std::nullopt;
}

namespace {

AttemptLimits limits_of(const std::string& attempts, const std::string& window,
                        int attempts_fallback, long long window_fallback) {
    return {config::parse_count_setting(attempts, attempts_fallback),
            config::parse_seconds_setting(window, std::chrono::seconds(window_fallback))};
}

}  // namespace

AttemptLimits account_limits() {
    const config::Settings& s = config::settings();
    return limits_of(s.sign_in_account_attempts, s.sign_in_account_window,
                     config::kDefaultAccountAttempts, config::kDefaultAttemptWindow);
}

AttemptLimits address_limits() {
    const config::Settings& s = config::settings();
    return limits_of(s.sign_in_address_attempts, s.sign_in_address_window,
                     config::kDefaultAddressAttempts, config::kDefaultAttemptWindow);
}

AttemptLimits account_total_limits() {
    const config::Settings& s = config::settings();
    // The window is the one account_limits uses; only the number of attempts is a separate
    // setting.
    return limits_of(s.sign_in_account_total_attempts, s.sign_in_account_window,
                     config::kDefaultAccountTotalAttempts, config::kDefaultAttemptWindow);
}

AttemptLimits registration_limits() {
    const config::Settings& s = config::settings();
    return limits_of(s.register_address_attempts, s.register_address_window,
                     config::kDefaultRegisterAttempts, config::kDefaultAttemptWindow);
}

ResetMailThrottle& reset_mail_throttle() {
    // Built on the first call and kept until the process ends, so later changes to the settings do
    // not reach it. It borrows the sign-in limits but counts in its own buckets.
    static ResetMailThrottle throttle(account_limits(), address_limits(), kMostThrottledKeys);
    return throttle;
}

AddressThrottle& registration_throttle() {
    static AddressThrottle throttle(registration_limits(), kMostThrottledKeys);
    return throttle;
}

void answer_too_many(http::Context& ctx, std::chrono::seconds retry_after) {
    http::ErrorResponses(ctx, 429, api::msg::kError, kTooManyAttempts, false);
    // Retry-After takes whole seconds, which is what the throttles return.
    ctx.response.set_header("Retry-After", std::to_string(retry_after.count()));
}

}  // namespace lw::accounts
