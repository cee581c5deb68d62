#pragma once
// A thread pool whose queue has a bound: past it a job is refused at once, never queued for a
// wait nobody can see the end of.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <utility>

#include "util/async.hpp"

namespace lw {

class WorkPool {
  public:
    // `queue_per_thread` jobs per thread may wait beside the `threads` that run.
    WorkPool(std::size_t threads, std::size_t queue_per_thread)
        : pool_(threads), limit_(threads * (1 + queue_per_thread)) {}

    // Runs `job` on the pool, or answers false when the queue is full. `job` must not throw.
    template <class Job>
    bool try_post(Job&& job) {
        if (pending_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
            pending_.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        boost::asio::post(pool_, [this, job = std::forward<Job>(job)]() mutable {
            {
                BlockingScope may_block;
                job();
            }
            pending_.fetch_sub(1, std::memory_order_relaxed);
        });
        return true;
    }

    // For housekeeping that must never be refused.
    boost::asio::thread_pool& executor() { return pool_; }
    void join() { pool_.join(); }

  private:
    boost::asio::thread_pool pool_;
    const std::size_t limit_;
    std::atomic<std::size_t> pending_{0};
};

// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor: true once it
// ran, false at once when the pool's queue is full. `job` must not throw and must outlive the
// wait (it lives in the awaiting coroutine's frame).
template <class Job>
Awaitable<bool> run_on(WorkPool& pool, Job& job) {
    auto start = [pool = &pool, job = &job](auto handler) {
        auto resume = resumer(std::move(handler));
        if (!pool->try_post([job, resume] {
                (*job)();
                resume(true);
            }))
            resume(false);
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(start), boost::asio::use_awaitable);
}

}  // namespace lw
