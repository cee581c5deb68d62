// Statement time limits, the bounded wait for a pooled connection, and the setting behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "config/settings.hpp"
#include "store/model.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs for several seconds on each backend unless it is stopped.
std::string slow_statement(store::Dialect d) {
    return busy_statement(d, 5, 2000000000);
}

// The store connected with a 1 s limit, which stays in place during the test.
class LimitedStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        // The test database is made without the limit: dropping one can take longer.
        auto fresh = fresh_database_for_current_test(GetParam());
        if (!fresh) return skip_without_server(GetParam());
        target = *fresh;
        config::Settings s;
        s.db_statement_timeout = "1";
        s.db_pool_size = pool_size;
        config::replace_settings(s);
        db = connect(target);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { config::replace_settings({}); }

    std::string pool_size = "4";
};

class StatementLimit : public LimitedStoreTest {};

TEST_P(StatementLimit, SlowStatementFailsInTimeAndTheStoreGoesOn) {
    const std::string slow = slow_statement(dialect());
    struct Case {
        const char* way;
        std::function<bool(store::Database&)> run_slow;  // true when the slow work failed
    } cases[] = {
        {"prepared",
         [&](store::Database& d) {
             return !d.run({slow, {}}).ok();
         }},
        {"plain",
         [&](store::Database& d) {
             auto lease = d.acquire();
             return lease && !d.run_plain_on(**lease, slow).ok();
         }},
        {"in a transaction",
         [&](store::Database& d) {
             auto tx = d.begin();
             bool failed = !tx.run({slow, {}}).ok();
             tx.rollback();
             return failed;
         }},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        EXPECT_TRUE(c.run_slow(*db)) << c.way;
        // The limit is 1 s; three times that proves it stopped the statement.
        EXPECT_LT(seconds_since(start), 3.0) << c.way;

        auto next = db->run({"SELECT ? + 1", {store::Value{std::int64_t{41}}}});
        ASSERT_TRUE(next.ok()) << c.way << ": " << next.error();
        EXPECT_EQ(store::cell_int(next->rows[0][0]), 42) << c.way;
        auto tx = db->begin();
        EXPECT_TRUE(tx.run({"SELECT 1", {}}).ok()) << c.way;
        EXPECT_TRUE(tx.commit().ok()) << c.way;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementLimit, ::testing::ValuesIn(kBackends), backend_name);

class PoolWait : public LimitedStoreTest {
  protected:
    PoolWait() { pool_size = "1"; }
};

TEST_P(PoolWait, WaitingForABusyPoolEndsAtTheLimit) {
    {
        auto held = db->acquire();
        ASSERT_TRUE(held);
        auto start = Clock::now();
        auto waiting = db->acquire();
        ASSERT_FALSE(waiting);
        EXPECT_NE(waiting.error().find("no database connection became free"), std::string::npos)
            << waiting.error();
        EXPECT_LT(seconds_since(start), 3.0);

        // The statements and transactions of a request report the same failure.
        EXPECT_FALSE(db->run({"SELECT 1", {}}).ok());
        auto tx = db->begin();
        EXPECT_FALSE(tx.open());
        EXPECT_FALSE(tx.run({"SELECT 1", {}}).ok());
    }
    EXPECT_TRUE(db->run({"SELECT 1", {}}).ok());
}

// The pool does not depend on the backend.
INSTANTIATE_TEST_SUITE_P(Backends, PoolWait, ::testing::Values("sqlite"), backend_name);

class LimitSetting : public StoreTest {
  protected:
    void TearDown() override { config::replace_settings({}); }
};

// The server reports the limit the session was opened with.
TEST_P(LimitSetting, TextBecomesTheSessionLimit) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"", "30s"},   {"30", "30s"},  {"2", "2s"},      {"120", "2min"},
        {"0", "30s"},  {"-5", "30s"},  {"abc", "30s"},   {"2s", "30s"},
        {" 2", "30s"}, {"1.5", "30s"}, {"999999", "1d"}, {"99999999999999999999", "30s"},
    };
    for (const auto& c : cases) {
        config::Settings s;
        s.db_statement_timeout = c.text;
        config::replace_settings(s);
        auto limited = connect(target);
        ASSERT_NE(limited, nullptr) << c.text;
        auto shown = limited->run({"SHOW statement_timeout", {}});
        ASSERT_TRUE(shown.ok()) << shown.error();
        EXPECT_EQ(store::cell_text(shown->rows[0][0]), c.shown) << "\"" << c.text << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LimitSetting, ::testing::Values("postgres"), backend_name);

}  // namespace
