#pragma once
// Token buckets that slow down guessing and account making: budgets of attempts per key (an
// account, a client address) that come back evenly over a window. The tables live in this
// process's memory only: each process of a service keeps its own, and a restart forgets them.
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

// A bounded table of buckets by key. Attempts may be held while they run: a held attempt
// takes room but spends nothing until it is settled as spent. Not locked: its owner locks.
//
// A bucket whose budget is whole again and holds nothing is dropped: the table holds only
// keys with something spent or running. When it holds `most_keys` and a new key comes, the
// key touched longest ago goes if it is whole by now; a spent one is never dropped, and the
// new key is then not counted (its attempts still meet the other budgets of its throttle).
class AttemptBuckets {
  public:
    AttemptBuckets(AttemptLimits limits, std::size_t most_keys,
                   SteadyClock clock = std::chrono::steady_clock::now);

    // Nothing when `key` has an attempt left (held ones not counted), else the whole seconds
    // until it has one.
    std::optional<std::chrono::seconds> wait_for(const std::string& key);
    // An attempt left once the held ones are counted as spent.
    bool has_room(const std::string& key);
    // Something was spent and has not come back yet.
    bool spent_some(const std::string& key);

    // One attempt running: it takes room until settled.
    void hold(const std::string& key);
    // The held attempt ended: `spent` takes one from the budget, otherwise it comes back.
    void settle(const std::string& key, bool spent);
    // Spends one attempt now (none left: nothing happens).
    void spend(const std::string& key);
    // The key's budget is whole again (attempts held still run).
    void reset(const std::string& key);

    std::size_t size() const { return buckets_.size(); }

  private:
    struct Bucket {
        double tokens = 0;
        int held = 0;
        std::chrono::steady_clock::time_point updated;
        std::list<std::string>::iterator age;  // its place in touched_
    };
    using Buckets = std::unordered_map<std::string, Bucket>;

    // The key's bucket refilled to now; made (whole) when missing and `make`. Null when
    // missing and not made, or when the table is full of spent buckets.
    Bucket* find(const std::string& key, bool make);
    // Drops the bucket when it is whole and holds nothing.
    void tidy(Buckets::iterator at);
    bool make_room(std::chrono::steady_clock::time_point now);
    void refill(Bucket& b, std::chrono::steady_clock::time_point now) const;
    double per_second() const;

    AttemptLimits limits_;
    std::size_t most_keys_;
    SteadyClock clock_;
    Buckets buckets_;
    std::list<std::string> touched_;  // least recently touched first
};

// Keys per table before whole ones are dropped: a flood of made-up names or addresses stays
// within a few megabytes.
inline constexpr std::size_t kMostThrottledKeys = 50'000;

// One budget per client address where every attempt counts (account making): held while the
// attempt runs, spent once it has run, back when it never ran (a busy pool).
class AddressThrottle {
  public:
    AddressThrottle(AttemptLimits limits, std::size_t most_keys,
                    SteadyClock clock = std::chrono::steady_clock::now);

    // Holds an attempt, or gives the whole seconds until one is left.
    std::optional<std::chrono::seconds> try_hold(const std::string& address);
    void settle(const std::string& address, bool spent);

  private:
    std::mutex mutex_;
    AttemptBuckets addresses_;
};

// An attempt held on an AddressThrottle; given back unless spent.
class HeldAttempt {
  public:
    HeldAttempt(AddressThrottle& throttle, std::string address)
        : throttle_(&throttle), address_(std::move(address)) {}
    HeldAttempt(const HeldAttempt&) = delete;
    HeldAttempt& operator=(const HeldAttempt&) = delete;
    ~HeldAttempt() {
        if (throttle_) throttle_->settle(address_, false);
    }
    void spent() {
        if (throttle_) throttle_->settle(address_, true);
        throttle_ = nullptr;
    }

  private:
    AddressThrottle* throttle_;
    std::string address_;
};

// Reset mails: every request spends, first from the address (before the look-up), then from
// the account found (its id), so an unknown e-mail touches no account's budget.
class ResetMailThrottle {
  public:
    ResetMailThrottle(AttemptLimits per_account, AttemptLimits per_address, std::size_t most_keys,
                      SteadyClock clock = std::chrono::steady_clock::now);

    std::optional<std::chrono::seconds> spend_address(const std::string& address);
    std::optional<std::chrono::seconds> spend_account(std::uint64_t account);

  private:
    std::mutex mutex_;
    AttemptBuckets accounts_, addresses_;
};

// Limits from settings: failed sign-ins of an account from one address, from one address in
// all, of an account from every address; account making per address.
AttemptLimits account_limits();
AttemptLimits address_limits();
AttemptLimits account_total_limits();
AttemptLimits registration_limits();

ResetMailThrottle& reset_mail_throttle();
AddressThrottle& registration_throttle();

inline constexpr const char* kTooManyAttempts = "Too many attempts, try again later";

// 429 with Retry-After in the usual envelope.
void answer_too_many(http::Context& ctx, std::chrono::seconds retry_after);

}  // namespace lw::accounts
