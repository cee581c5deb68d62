#pragma once
// A thread pool whose queue has a bound: past it a job is refused at once, never queued for a
// wait nobody can see the end of.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

// A share of a pool for work that must not crowd out the rest of it: at most `most_running` of
// its jobs are on the pool at once, and up to `most_waiting` more wait their turn here, not in
// the pool's queue, so the pool's other jobs never queue behind them.
class PoolShare {
  public:
    // Called once: on a pool thread with true to run the job, or with false when it is refused.
    using Task = std::function<void(bool admitted)>;

    PoolShare(WorkPool& pool, std::size_t most_running, std::size_t most_waiting)
        : pool_(pool),
          most_running_(most_running > 0 ? most_running : 1),
          most_waiting_(most_waiting) {}

    void submit(Task task) {
        bool run_now = false;
        {
            std::lock_guard lock(mutex_);
            if (running_ < most_running_) {
                ++running_;
                run_now = true;
            } else if (waiting_.size() < most_waiting_) {
                waiting_.push_back(std::move(task));
                return;
            }
        }
        if (run_now) return start(std::move(task));
        task(false);
    }

  private:
    // With a running place taken: on the pool, or refused when its queue is full.
    void start(Task task) {
        auto job = [this, task] {
            task(true);
            finished();
        };
        if (pool_.try_post(std::move(job))) return;
        task(false);
        finished();
    }

    // A running place is free: the next waiting task takes it.
    void finished() {
        Task next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        start(std::move(next));
    }

    WorkPool& pool_;
    const std::size_t most_running_, most_waiting_;
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<Task> waiting_;
};

// The same as run_on for a pool's share: false at once when its waiting line is full, or later
// when the pool refuses it.
template <class Job>
Awaitable<bool> run_on(PoolShare& share, Job& job) {
    auto start = [share = &share, job = &job](auto handler) {
        auto resume = resumer(std::move(handler));
        share->submit([job, resume](bool admitted) {
            if (admitted) (*job)();
            resume(admitted);
        });
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(start), boost::asio::use_awaitable);
}

}  // namespace lw
