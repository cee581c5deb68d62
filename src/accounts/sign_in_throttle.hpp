#pragma once
// Password guessing, slowed without letting a stranger lock the owner out.
//
// Only failures spend. The client address has a budget for all its sign-ins, checked before
// the look-up, so identifiers that find no account spend only that. Once the account is
// found, its failures are counted per (account, address): a stranger's guesses spend the
// stranger's budget, not the owner's. Past a larger total of failures of the account from
// every address, addresses that have failed against it recently are refused and the others
// slowed (a short delay before the hash), never refused. Attempts in flight take room
// until they end, so concurrent guesses cannot overrun a budget; a success gives its own back.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "accounts/attempt_throttle.hpp"
#include "http/context.hpp"
#include "util/async.hpp"

namespace lw::accounts {

struct SignInLimits {
    AttemptLimits per_account;    // one account's failures from one address
    AttemptLimits per_address;    // one address's failures, every account
    AttemptLimits account_total;  // one account's failures, every address
};

enum class Gate {
    kGo,      // held: go on
    kSlow,    // held: go on after the slowing delay
    kWait,    // attempts in flight hold the rest of a budget: ask again soon
    kRefuse,  // spent: 429 with the retry time
};

struct GateDecision {
    Gate gate = Gate::kGo;
    std::chrono::seconds retry_after{0};
};

class SignInThrottle {
  public:
    SignInThrottle(SignInLimits limits, std::size_t most_keys,
                   SteadyClock clock = std::chrono::steady_clock::now);

    // Before the look-up: the address's budget. kGo holds an attempt of it.
    GateDecision enter_address(const std::string& address);
    // After the look-up found `account`: its budgets. kGo and kSlow hold an attempt of each.
    GateDecision enter_account(std::uint64_t account, const std::string& address);

    // The held attempts end; `failed` spends them. A success also makes the (account,
    // address) budget whole: the owner's typos before it are forgiven.
    void settle_address(const std::string& address, bool failed);
    void settle_account(std::uint64_t account, const std::string& address, bool failed);

  private:
    std::mutex mutex_;
    AttemptBuckets addresses_, pairs_, accounts_;
};

// The process-wide sign-in throttle, its limits from settings.
SignInThrottle& sign_in_throttle();

// How long a slowed attempt waits, and the longest an attempt waits for those in flight.
inline constexpr std::chrono::milliseconds kSlowedSignInDelay{1000};
inline constexpr std::chrono::milliseconds kLongestWaitForRoom{10'000};

// One password sign-in's holds on the throttle: what is not settled is given back when it
// ends (a busy pool, a failed look-up, a client gone).
class SignInAttempt {
  public:
    SignInAttempt(SignInThrottle& throttle, std::string address)
        : throttle_(throttle), address_(std::move(address)) {}
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;
    ~SignInAttempt() { settle(false); }

    // Waits for room in the address's budget; false once the answer is given (429, or busy
    // after waiting kLongestWaitForRoom).
    Awaitable<bool> co_enter_address(http::Context& ctx);
    // The same for the account found, slowed when the throttle says so.
    Awaitable<bool> co_enter_account(http::Context& ctx, std::uint64_t account);

    void failed() { settle(true); }
    void succeeded() { settle(false); }

  private:
    void settle(bool failed);

    SignInThrottle& throttle_;
    std::string address_;
    bool address_held_ = false;
    std::optional<std::uint64_t> account_held_;
};

}  // namespace lw::accounts
