#include "store/connect_backoff.hpp"

#include <algorithm>

namespace lw::store {

namespace {

// The first wait after a failure; doubled after each further one.
constexpr std::chrono::milliseconds kFirstDelay{50};

}  // namespace

ConnectBackoff::ConnectBackoff(std::chrono::milliseconds cap)
    : cap_(std::max(cap, std::chrono::milliseconds(1))), jitter_(std::random_device{}()) {}

std::optional<std::string> ConnectBackoff::begin_attempt() {
    std::lock_guard lock(mutex_);
    if (!down_) return std::nullopt;
    if (attempting_ || Clock::now() < retry_at_) return last_failure_;
    attempting_ = true;
    return std::nullopt;
}

void ConnectBackoff::succeeded() {
    std::lock_guard lock(mutex_);
    down_ = false;
    attempting_ = false;
    delay_ = {};
}

void ConnectBackoff::failed(const std::string& why) {
    std::lock_guard lock(mutex_);
    last_failure_ = why;
    // Attempts begun before the database was found down fail together: one failure counts.
    if (down_ && !attempting_) return;
    delay_ = down_ ? std::min(cap_, delay_ * 2) : std::min(cap_, kFirstDelay);
    down_ = true;
    attempting_ = false;
    // Between half the delay and all of it.
    std::uniform_int_distribution<long long> spread(delay_.count() / 2, delay_.count());
    retry_at_ = Clock::now() + std::chrono::milliseconds(spread(jitter_));
}

void ConnectBackoff::skipped() {
    std::lock_guard lock(mutex_);
    attempting_ = false;
}

}  // namespace lw::store
