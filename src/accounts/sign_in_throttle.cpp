/*
 * Decides whether a password attempt may go on, using three sets of failure budgets under one
 * mutex: by address, by account and address together, and by account. An attempt enters the
 * address budget first and the account budgets once the look-up has found an account; each entry
 * granted takes a hold that a later settle ends as failed or not. A coroutine loop turns each
 * decision into going on, a delay, another ask or an answer to the client. SignInAttempt remembers
 * its holds, so they are settled once however the sign-in ends.
 */
#include "accounts/sign_in_throttle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>

#include "http/envelope.hpp"

namespace lw::accounts {

namespace {

// Attempts in flight end within a hash or two: asking again this often costs nothing.
constexpr std::chrono::milliseconds kAskAgainAfter{20};

std::string pair_key(std::uint64_t account, const std::string& address) {
    return std::to_string(account) + ' ' + address;
}

GateDecision refused(std::chrono::seconds wait) {
    return {Gate::kRefuse, wait};
}

// The timer runs on the coroutine's own executor: the wait suspends this coroutine and does not
// block the thread.
Awaitable<void> co_sleep(std::chrono::milliseconds how_long) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(how_long);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Asks `enter` until it lets the attempt go on or refuses it; answers a refusal itself.
Awaitable<bool> co_admit(http::Context& ctx, const std::function<GateDecision()>& enter) {
    // Set once, before the first ask, so repeated waits share one deadline and do not extend it.
    const auto give_up_at = std::chrono::steady_clock::now() + kLongestWaitForRoom;
    for (;;) {
        GateDecision decision = enter();
        switch (decision.gate) {
            case Gate::kGo:
                co_return true;
            // `enter` has already taken the holds, so the attempt goes on after the delay without
            // asking again; a second ask would take a second hold.
            case Gate::kSlow:
                co_await co_sleep(kSlowedSignInDelay);
                co_return true;
            case Gate::kRefuse:
                answer_too_many(ctx, decision.retry_after);
                co_return false;
            case Gate::kWait:
                break;
        }
        // Only kWait gets here. The deadline is tested after the ask, so `enter` runs at least
        // once.
        if (std::chrono::steady_clock::now() >= give_up_at) {
            http::answer_busy(ctx);
            co_return false;
        }
        co_await co_sleep(kAskAgainAfter);
    }
}

}  // namespace

SignInThrottle::SignInThrottle(SignInLimits limits, std::size_t most_keys, SteadyClock clock)
    : addresses_(limits.per_address, most_keys, clock),
      pairs_(limits.per_account, most_keys, clock),
      accounts_(limits.account_total, most_keys, clock) {}

GateDecision SignInThrottle::enter_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    // Failures are tested before room: a spent budget is refused with its retry time, while one
    // merely filled by attempts in flight gives kWait. Test and hold share the lock, so two
    // attempts cannot both take the last place.
    if (auto wait = addresses_.wait_for(address)) return refused(*wait);
    if (!addresses_.has_room(address)) return {Gate::kWait};
    addresses_.hold(address);
    return {Gate::kGo};
}

GateDecision SignInThrottle::enter_account(std::uint64_t account, const std::string& address) {
    std::lock_guard lock(mutex_);
    const std::string pair = pair_key(account, address);
    const std::string total = std::to_string(account);
    if (auto wait = pairs_.wait_for(pair)) return refused(*wait);
    if (!pairs_.has_room(pair)) return {Gate::kWait};
    Gate gate = Gate::kGo;
    if (!accounts_.has_room(total)) {
        // Guessed at from many addresses. Those that failed here lately wait for the total;
        // the rest, the owner among them, are only slowed.
        if (pairs_.spent_some(pair)) {
            if (auto wait = accounts_.wait_for(total)) return refused(*wait);
            return {Gate::kWait};
        }
        gate = Gate::kSlow;
    }
    // Nothing is held before this point, so a refusal or a wait leaves nothing to undo. A slowed
    // attempt holds the total too, although it has no room, because settle_account ends both
    // holds.
    pairs_.hold(pair);
    accounts_.hold(total);
    return {gate};
}

void SignInThrottle::settle_address(const std::string& address, bool failed) {
    std::lock_guard lock(mutex_);
    addresses_.settle(address, failed);
}

void SignInThrottle::settle_account(std::uint64_t account, const std::string& address,
                                    bool failed) {
    std::lock_guard lock(mutex_);
    const std::string pair = pair_key(account, address);
    pairs_.settle(pair, failed);
    accounts_.settle(std::to_string(account), failed);
    // Only the pair is made whole. The account's total stays, so a success from one address does
    // not wipe out failures counted from others.
    if (!failed) pairs_.reset(pair);
}

SignInThrottle& sign_in_throttle() {
    // Built on the first call, so the limits are read once. They are matched by position: per
    // account, per address, account total.
    static SignInThrottle throttle({account_limits(), address_limits(), account_total_limits()},
                                   kMostThrottledKeys);
    return throttle;
}

// Enter once per attempt: the flag records a single hold, so a second grant would leave one that
// is never settled.
Awaitable<bool> SignInAttempt::co_enter_address(http::Context& ctx) {
    std::function<GateDecision()> enter = [this] {
        GateDecision decision = throttle_.enter_address(address_);
        address_held_ = decision.gate == Gate::kGo;
        return decision;
    };
    co_return co_await co_admit(ctx, enter);
}

Awaitable<bool> SignInAttempt::co_enter_account(http::Context& ctx, std::uint64_t account) {
    std::function<GateDecision()> enter = [this, account] {
        GateDecision decision = throttle_.enter_account(account, address_);
        // Held from the moment it is granted: a slowed attempt whose client goes away
        // during the delay gives it back.
        if (decision.gate == Gate::kGo || decision.gate == Gate::kSlow) account_held_ = account;
        return decision;
    };
    co_return co_await co_admit(ctx, enter);
}

void SignInAttempt::settle(bool failed) {
    if (account_held_) throttle_.settle_account(*account_held_, address_, failed);
    if (address_held_) throttle_.settle_address(address_, failed);
    // Forgetting the holds makes a second settle do nothing. Without this the destructor, which
    // settles as not failed, would follow failed() and make the pair's budget whole again.
    account_held_.reset();
    address_held_ = false;
}

}  // namespace lw::accounts
