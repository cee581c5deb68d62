// A pool's share: its jobs never hold more than their threads, wait outside the pool's queue,
// and past their waiting line are refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "util/work_pool.hpp"

using namespace lw;

TEST(PoolShare, ItsJobsLeaveTheRestOfThePoolToOthers) {
    WorkPool pool(2, 4);
    PoolShare share(pool, 1, 3);
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::atomic<int> running{0}, most_running{0}, ran{0}, refused{0};
    auto share_job = [&](bool admitted) {
        if (!admitted) {
            ++refused;
            return;
        }
        int now = ++running;
        for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);)
            ;
        released.wait();
        --running;
        ++ran;
    };
    // One runs and holds its thread; three wait in the share's line; the fifth is refused.
    for (int i = 0; i < 5; ++i) share.submit(share_job);
    EXPECT_EQ(refused, 1);

    // The pool's other thread still takes other work while the share's jobs wait.
    std::promise<void> other_ran;
    ASSERT_TRUE(pool.try_post([&] { other_ran.set_value(); }));
    EXPECT_EQ(other_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran, 0);

    let_go.set_value();
    pool.join();
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(most_running, 1);
}

TEST(PoolShare, AJobThePoolRefusesIsToldSo) {
    // One thread and no queue: a job running outside the share fills the pool.
    WorkPool pool(1, 0);
    PoolShare share(pool, 1, 1);
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    ASSERT_TRUE(pool.try_post([released] { released.wait(); }));
    std::promise<bool> admitted;
    share.submit([&](bool yes) { admitted.set_value(yes); });
    EXPECT_FALSE(admitted.get_future().get());
    let_go.set_value();
    // The refused job gave its place back: a later one runs once the pool has room.
    bool ran_later = false;
    for (int i = 0; i < 200 && !ran_later; ++i) {
        std::promise<bool> attempt;
        auto result = attempt.get_future();
        share.submit([&attempt](bool yes) { attempt.set_value(yes); });
        ran_later = result.get();
        if (!ran_later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ran_later);
    pool.join();
}
