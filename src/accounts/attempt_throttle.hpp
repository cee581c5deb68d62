#pragma once
// Token buckets that slow down guessing: password sign-ins and reset mails per account and
// per client address. The tables live in this process's memory only: each process of a
// service keeps its own, and a restart forgets them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/context.hpp"

namespace lw::accounts {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// `attempts` at once, regained evenly over `window`: after a burst, one more every
// window / attempts.
struct AttemptLimits {
    int attempts = 1;
    std::chrono::seconds window{1};
};

// A bounded table of buckets by key. When it holds `most_keys` and a new key comes, the key
// touched longest ago goes: with steady traffic that is a bucket that has refilled anyway.
class AttemptBuckets {
  public:
    AttemptBuckets(AttemptLimits limits, std::size_t most_keys,
                   SteadyClock clock = std::chrono::steady_clock::now);

    // Nothing when `key` has an attempt left, else the whole seconds until it has one.
    std::optional<std::chrono::seconds> wait_for(const std::string& key);
    // Spends one attempt (none left: nothing happens).
    void spend(const std::string& key);
    // Gives one attempt back, up to the full budget.
    void give_back(const std::string& key);
    // The key's budget is whole again.
    void reset(const std::string& key);

    std::size_t size() const;

  private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point updated;
        std::list<std::string>::iterator age;  // its place in touched_
    };
    // The key's bucket refilled to `now`, made (full) when missing; with mutex_ held.
    Bucket& bucket(const std::string& key, std::chrono::steady_clock::time_point now);
    double per_second() const;

    AttemptLimits limits_;
    std::size_t most_keys_;
    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::list<std::string> touched_;  // least recently touched first
};

// One account's and one address's budgets, spent together.
class AttemptThrottle {
  public:
    AttemptThrottle(AttemptLimits per_account, AttemptLimits per_address, std::size_t most_keys,
                    SteadyClock clock = std::chrono::steady_clock::now);

    // Spends an attempt of both when both have one left; otherwise spends nothing and gives
    // the whole seconds until both have one.
    std::optional<std::chrono::seconds> try_spend(const std::string& account,
                                                  const std::string& address);
    // After a success: the account's budget is whole again and the address's attempt back.
    void succeeded(const std::string& account, const std::string& address);

  private:
    std::mutex mutex_;  // try_spend checks and spends both as one step
    AttemptBuckets accounts_, addresses_;
};

// Keys per table before the oldest are dropped: a flood of made-up names stays within a few
// megabytes.
inline constexpr std::size_t kMostThrottledKeys = 50'000;

// The key of a sign-in identifier: as the lookup reads it, lower-cased and without trailing
// blanks, since MariaDB compares e-mails without case and trailing spaces.
std::string throttle_key(std::string_view identifier);

// The limits from SIGN_IN_ACCOUNT_ATTEMPTS, SIGN_IN_ACCOUNT_WINDOW, SIGN_IN_ADDRESS_ATTEMPTS
// and SIGN_IN_ADDRESS_WINDOW.
AttemptLimits account_limits();
AttemptLimits address_limits();

// The process-wide throttles of failed password sign-ins and of reset mails.
AttemptThrottle& sign_in_throttle();
AttemptThrottle& reset_mail_throttle();

inline constexpr const char* kTooManyAttempts = "Too many attempts, try again later";

// 429 with Retry-After in the usual envelope.
void answer_too_many(http::Context& ctx, std::chrono::seconds retry_after);

}  // namespace lw::accounts
