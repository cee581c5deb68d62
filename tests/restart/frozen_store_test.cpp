// The store against a frozen server: statements and new connections give up in time, and the
// pool works again once the server runs. Runs alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>

#include "config/settings.hpp"
#include "frozen_server.hpp"
#include "store/model.hpp"
#include "support/test_databases.hpp"

using namespace lw;
using namespace lw::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class FrozenStore : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto fresh = fresh_database_for_current_test(GetParam());
        main_pid = server_pid(GetParam());
        if (!fresh || main_pid <= 0) return skip_without_server(GetParam());
        target = *fresh;
        config::Settings s;
        s.db_statement_timeout = "2";
        config::replace_settings(s);
        db = connect(target);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { config::replace_settings({}); }

    TestDatabase target;
    std::shared_ptr<store::Database> db;
    pid_t main_pid = 0;
};

TEST_P(FrozenStore, StatementsAndConnectsGiveUpThenThePoolRecovers) {
    store::Sql add_one{"SELECT ? + 1", {store::Value{std::int64_t{41}}}};
    ASSERT_TRUE(db->run(add_one).ok());
    {
        Frozen frozen(main_pid);
        ASSERT_GT(frozen.count(), 0u);

        // The server never answers; the 2 s limit ends the wait (3x proves no hang).
        auto start = Clock::now();
        auto stuck = db->run(add_one);
        EXPECT_FALSE(stuck.ok());
        EXPECT_LT(seconds_since(start), 6.0);

        start = Clock::now();
        auto tx = db->begin();
        EXPECT_FALSE(tx.open());
        EXPECT_FALSE(tx.commit().ok());
        // Reaching the frozen server for a new connection ends at the 5 s connect timeout.
        EXPECT_LT(seconds_since(start), 15.0);

        start = Clock::now();
        auto opened = store::Initialize(target.driver, target.user, target.password, target.port,
                                        target.host, target.name, false);
        EXPECT_FALSE(opened.ok());
        EXPECT_LT(seconds_since(start), 15.0);
    }
    for (int i = 0; i < 3; ++i) {
        auto r = db->run(add_one);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(store::cell_int(r->rows[0][0]), 42);
    }
    auto tx = db->begin();
    EXPECT_TRUE(tx.run(add_one).ok());
    EXPECT_TRUE(tx.commit().ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenStore, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
