#pragma once
// The bytes of request bodies the server holds at once: a body is read only once its size is
// reserved, so many large uploads arriving together cannot exhaust memory.
#include <atomic>
#include <cstdint>
#include <utility>

namespace lw::http {

class BodyBudget {
  public:
    explicit BodyBudget(std::uint64_t cap) : cap_(cap) {}

    // Reserves `bytes`, or answers false when that would pass the cap. A body is always
    // admitted while nothing else is held, so one upload larger than the cap still works.
    bool take(std::uint64_t bytes) {
        std::uint64_t used = used_.load(std::memory_order_relaxed);
        do {
            if (used != 0 && used + bytes > cap_) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  private:
    const std::uint64_t cap_;
    std::atomic<std::uint64_t> used_{0};
};

// One request's share of the budget, given back when it is released or destroyed.
class BodyReservation {
  public:
    BodyReservation() = default;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    BodyReservation(BodyReservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    BodyReservation& operator=(BodyReservation&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~BodyReservation() { release(); }

    bool take(BodyBudget& budget, std::uint64_t bytes) {
        release();
        if (!budget.take(bytes)) return false;
        budget_ = &budget;
        bytes_ = bytes;
        return true;
    }
    void release() {
        if (budget_) budget_->give_back(bytes_);
        budget_ = nullptr;
    }

  private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace lw::http
