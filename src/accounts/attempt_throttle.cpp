#include "accounts/attempt_throttle.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "accounts/user_store.hpp"
#include "api/messages.hpp"
#include "config/settings.hpp"
#include "http/envelope.hpp"

namespace lw::accounts {

AttemptBuckets::AttemptBuckets(AttemptLimits limits, std::size_t most_keys, SteadyClock clock)
    : limits_(limits), most_keys_(std::max<std::size_t>(most_keys, 1)), clock_(std::move(clock)) {
    limits_.attempts = std::max(limits_.attempts, 1);
    limits_.window = std::max(limits_.window, std::chrono::seconds(1));
}

double AttemptBuckets::per_second() const {
    return static_cast<double>(limits_.attempts) / static_cast<double>(limits_.window.count());
}

AttemptBuckets::Bucket& AttemptBuckets::bucket(const std::string& key,
                                               std::chrono::steady_clock::time_point now) {
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= most_keys_) {
            buckets_.erase(touched_.front());
            touched_.pop_front();
        }
        touched_.push_back(key);
        Bucket fresh{static_cast<double>(limits_.attempts), now, std::prev(touched_.end())};
        return buckets_.emplace(key, fresh).first->second;
    }
    Bucket& b = found->second;
    double elapsed = std::chrono::duration<double>(now - b.updated).count();
    if (elapsed > 0) {
        b.tokens = std::min<double>(limits_.attempts, b.tokens + elapsed * per_second());
        b.updated = now;
    }
    touched_.splice(touched_.end(), touched_, b.age);
    return b;
}

std::optional<std::chrono::seconds> AttemptBuckets::wait_for(const std::string& key) {
    std::lock_guard lock(mutex_);
    // A key without a bucket has its whole budget; asking does not make one.
    if (!buckets_.contains(key)) return std::nullopt;
    const Bucket& b = bucket(key, clock_());
    if (b.tokens >= 1) return std::nullopt;
    // Less a hair, so that a wait of exactly n seconds is not rounded up to n + 1.
    double seconds = std::ceil((1 - b.tokens) / per_second() - 1e-6);
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(seconds)));
}

void AttemptBuckets::spend(const std::string& key) {
    std::lock_guard lock(mutex_);
    Bucket& b = bucket(key, clock_());
    if (b.tokens >= 1) b.tokens -= 1;
}

void AttemptBuckets::give_back(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!buckets_.contains(key)) return;
    Bucket& b = bucket(key, clock_());
    b.tokens = std::min<double>(limits_.attempts, b.tokens + 1);
}

void AttemptBuckets::reset(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) return;
    touched_.erase(found->second.age);
    buckets_.erase(found);
}

std::size_t AttemptBuckets::size() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

AttemptThrottle::AttemptThrottle(AttemptLimits per_account, AttemptLimits per_address,
                                 std::size_t most_keys, SteadyClock clock)
    : accounts_(per_account, most_keys, clock), addresses_(per_address, most_keys, clock) {}

std::optional<std::chrono::seconds> AttemptThrottle::try_spend(const std::string& account,
                                                               const std::string& address) {
    std::lock_guard lock(mutex_);
    auto account_wait = accounts_.wait_for(account);
    auto address_wait = addresses_.wait_for(address);
    if (account_wait || address_wait)
        return std::max(account_wait.value_or(std::chrono::seconds(0)),
                        address_wait.value_or(std::chrono::seconds(0)));
    accounts_.spend(account);
    addresses_.spend(address);
    return std::nullopt;
}

void AttemptThrottle::succeeded(const std::string& account, const std::string& address) {
    std::lock_guard lock(mutex_);
    accounts_.reset(account);
    addresses_.give_back(address);
}

std::string throttle_key(std::string_view identifier) {
    std::string key = normalize_identifier(std::string(identifier));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

namespace {

AttemptLimits limits_of(const std::string& attempts, const std::string& window,
                        int attempts_fallback, std::chrono::seconds window_fallback) {
    return {config::parse_count_setting(attempts, attempts_fallback),
            config::parse_seconds_setting(window, window_fallback)};
}

}  // namespace

AttemptLimits account_limits() {
    const config::Settings& s = config::settings();
    return limits_of(s.sign_in_account_attempts, s.sign_in_account_window,
                     config::kDefaultAccountAttempts,
                     std::chrono::seconds(config::kDefaultAttemptWindow));
}

AttemptLimits address_limits() {
    const config::Settings& s = config::settings();
    return limits_of(s.sign_in_address_attempts, s.sign_in_address_window,
                     config::kDefaultAddressAttempts,
                     std::chrono::seconds(config::kDefaultAttemptWindow));
}

AttemptThrottle& sign_in_throttle() {
    static AttemptThrottle throttle(account_limits(), address_limits(), kMostThrottledKeys);
    return throttle;
}

AttemptThrottle& reset_mail_throttle() {
    static AttemptThrottle throttle(account_limits(), address_limits(), kMostThrottledKeys);
    return throttle;
}

void answer_too_many(http::Context& ctx, std::chrono::seconds retry_after) {
    http::ErrorResponses(ctx, 429, api::msg::kError, kTooManyAttempts, false);
    ctx.response.set_header("Retry-After", std::to_string(retry_after.count()));
}

}  // namespace lw::accounts
