// The pool while its database server is stopped: connection attempts are spaced out (a
// doubling, jittered delay up to DB_RECONNECT_MAX_DELAY_MS), requests meanwhile fail without
// a new attempt each, and the pool serves again within that delay once the server is back.
// Stops a database server, so it runs alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/settings.hpp"
#include "support/test_databases.hpp"

using namespace lw;
using namespace lw::test;

namespace {

using Clock = std::chrono::steady_clock;

class UnreachableDatabase : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        const bool postgres = GetParam() == "postgres";
        const char* stop = std::getenv(postgres ? "LW_TEST_PG_STOP" : "LW_TEST_MY_STOP");
        const char* start = std::getenv(postgres ? "LW_TEST_PG_START" : "LW_TEST_MY_START");
        auto fresh = fresh_database_for_current_test(GetParam());
        if (!stop || !start || !fresh) return skip_without_server(GetParam());
        stop_command = stop;
        start_command = start;
        config::Settings s;
        s.db_pool_size = "4";
        s.db_reconnect_max_delay_ms = std::to_string(kCapMs);
        config::replace_settings(s);
        db = connect(*fresh);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override {
        // Whatever happened, the server runs again for the tests after this one.
        if (stopped) (void)std::system(start_command.c_str());
        config::replace_settings({});
    }

    static constexpr int kCapMs = 400;
    std::string stop_command, start_command;
    bool stopped = false;
    std::shared_ptr<store::Database> db;
};

const store::Sql kAddOne{"SELECT ? + 1", {store::Value{std::int64_t{41}}}};

TEST_P(UnreachableDatabase, AttemptsAreSpacedOutAndThePoolServesOnceItIsBack) {
    ASSERT_TRUE(db->run(kAddOne).ok());
    ASSERT_EQ(std::system(stop_command.c_str()), 0);
    stopped = true;

    // Four threads ask as fast as they can for three seconds.
    const auto attempts_before = db->pool_state().connect_attempts;
    const auto until = Clock::now() + std::chrono::seconds(3);
    std::atomic<long> requests{0}, succeeded{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (Clock::now() < until) {
                if (db->run(kAddOne).ok()) ++succeeded;
                ++requests;
            }
        });
    }
    for (auto& t : askers) t.join();
    const auto attempts = db->pool_state().connect_attempts - attempts_before;
    EXPECT_EQ(succeeded, 0);
    // Delays from 25 ms doubling to at least half the cap: a dozen or so in three seconds;
    // without spacing, one per request.
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 3000u / (kCapMs / 2) + 8) << requests << " requests";
    EXPECT_GT(static_cast<unsigned long>(requests.load()), 4 * attempts);

    ASSERT_EQ(std::system(start_command.c_str()), 0);
    stopped = false;
    // Back within the cap (and the time a connection takes); generous for a loaded machine.
    const auto back = Clock::now();
    bool served = false;
    while (!served && Clock::now() - back < std::chrono::milliseconds(kCapMs) * 10) {
        served = db->run(kAddOne).ok();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    auto tx = db->begin();
    EXPECT_TRUE(tx.open());
    EXPECT_TRUE(tx.commit().ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, UnreachableDatabase, ::testing::Values("postgres", "mysql"),
                         backend_name);

}  // namespace
