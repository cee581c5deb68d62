// Statements awaited on an event loop: while one waits on the database the loop's thread
// serves others, and those who wait for a connection are served in turn. (Checks stay outside
// the coroutines: g++ 12 cannot keep the test macros' temporaries in a coroutine frame.)
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;
using store::Value;

namespace net = boost::asio;

class AwaitedStore : public StoreTest {
  protected:
    void SetUp() override {
        config::Settings s;
        s.db_pool_size = pool_size;
        config::replace_settings(s);
        StoreTest::SetUp();
    }
    void TearDown() override { config::replace_settings({}); }

    std::string pool_size = "4";
    net::io_context loop{1};  // this thread's, where blocking is not allowed
    std::vector<std::string> finished;
};

TEST_P(AwaitedStore, AWaitingStatementLeavesTheThreadToOthers) {
    ASSERT_FALSE(blocking_allowed());
    // Statements are named, not temporaries: g++ 12 may destroy a temporary of a co_await twice.
    const store::Sql slow{busy_statement(dialect(), 1, 1500000), {}};
    bool slow_ok = false, quick_ok = false;
    net::co_spawn(
        loop,
        [&]() -> Awaitable<void> {
            slow_ok = (co_await db->co_run(slow)).ok();
            finished.push_back("slow");
        },
        net::detached);
    net::co_spawn(
        loop,
        [&]() -> Awaitable<void> {
            auto batch = std::vector<store::Sql>{{"SELECT ? + 1", {Value{std::int64_t{41}}}},
                                                 {"SELECT 2", {}}};
            auto results = co_await db->co_run_together(batch);
            quick_ok = results.size() == 2 && results[0].ok() && results[1].ok() &&
                       store::cell_int(results[0]->rows[0][0]) == 42;
            finished.push_back("quick");
        },
        net::detached);
    loop.run();
    EXPECT_TRUE(slow_ok);
    EXPECT_TRUE(quick_ok);
    // Had the slow statement held the thread, the quick one could not have ended first.
    EXPECT_EQ(finished, (std::vector<std::string>{"quick", "slow"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedStore, ::testing::ValuesIn(kBackends), backend_name);

class AwaitedPool : public AwaitedStore {
  protected:
    AwaitedPool() { pool_size = "1"; }
};

TEST_P(AwaitedPool, ThoseWhoWaitAreServedInTurn) {
    net::co_spawn(
        loop,
        [&]() -> Awaitable<void> {
            auto lease = co_await db->co_acquire();
            if (!lease) finished.push_back("holder got none");
            net::steady_timer pause(loop, std::chrono::milliseconds(100));
            co_await pause.async_wait(net::use_awaitable);
            finished.push_back("holder");
        },
        net::detached);
    for (int i = 1; i <= 3; ++i) {
        net::co_spawn(
            loop,
            [&, i]() -> Awaitable<void> {
                store::Sql select{"SELECT ?", {Value{std::int64_t{i}}}};
                auto result = co_await db->co_run(select);
                finished.push_back(result ? std::to_string(i) : result.error());
            },
            net::detached);
    }
    loop.run();
    EXPECT_EQ(finished, (std::vector<std::string>{"holder", "1", "2", "3"}));
    // The waits and the hand-overs left the pool as it was.
    auto state = db->pool_state();
    EXPECT_EQ(state.in_use, 0);
    EXPECT_EQ(state.waiting, 0);
}

// The pool does not depend on the backend.
INSTANTIATE_TEST_SUITE_P(Backends, AwaitedPool, ::testing::Values("sqlite"), backend_name);
