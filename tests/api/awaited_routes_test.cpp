// Guarded lists and writes are awaited on the I/O threads: they answer while every worker
// waits, and a write waiting on a lock holds no worker.
#include <atomic>
#include <chrono>
#include <thread>

#include "api_fixture.hpp"

using namespace lw;
using namespace lw::test;

class AwaitedRoutes : public ApiTest {
  protected:
    Env extra_env() const override { return {{"HTTP_WORKERS", "1"}}; }
};

TEST_P(AwaitedRoutes, AGuardedListAnswersWhileAnUpdateWaitsOnALock) {
    auto created = call("POST", "/api/v1/roles/", R"({"nama":"Locked"})");
    ASSERT_EQ(created.status, 200) << created.raw;
    const auto id = created.body["data"]["id"].get<std::int64_t>();

    // The row is locked (on SQLite the whole database is, for writing); the update waits for
    // it on the one worker.
    auto lock = db->begin();
    ASSERT_TRUE(lock.open());
    if (db->dialect() != store::Dialect::kSqlite) {
        ASSERT_TRUE(
            lock.run({"SELECT id FROM m_roles WHERE id = ? FOR UPDATE", {store::Value{id}}}));
    }
    Answer updated;
    std::thread update([&] {
        updated = call("PUT", "/api/v1/roles/" + std::to_string(id), R"({"nama":"Moved"})");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Were the list on the worker, it would wait behind the update, which waits on this test.
    auto listed = call("GET", "/api/v1/roles/?search=Locked");
    EXPECT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.body["pagination"]["total_data"], 1) << listed.raw;

    EXPECT_TRUE(lock.commit());
    update.join();
    EXPECT_EQ(updated.status, 200) << updated.raw;
    EXPECT_EQ(updated.body["data"]["nama"], "Moved");
}

// One worker: were writes on it, the second write would queue behind the one waiting.
TEST_P(AwaitedRoutes, WritesAnswerWhileAnotherWriteWaitsOnALock) {
    // SQLite locks the whole database for a write: no second write can go by.
    if (db->dialect() == store::Dialect::kSqlite) GTEST_SKIP();
    auto id_of = [](const Answer& a) { return a.body["data"]["id"].get<std::int64_t>(); };
    auto waiting = call("POST", "/api/v1/roles/", R"({"nama":"Waiting"})");
    auto other = call("POST", "/api/v1/roles/", R"({"nama":"Other"})");
    ASSERT_EQ(waiting.status, 200) << waiting.raw;
    ASSERT_EQ(other.status, 200) << other.raw;

    auto lock = db->begin();
    ASSERT_TRUE(lock.run(
        {"SELECT id FROM m_roles WHERE id = ? FOR UPDATE", {store::Value{id_of(waiting)}}}));
    Answer held;
    std::atomic<bool> held_answered{false};
    std::thread update([&] {
        held =
            call("PUT", "/api/v1/roles/" + std::to_string(id_of(waiting)), R"({"nama":"Waited"})");
        held_answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string other_path = "/api/v1/roles/" + std::to_string(id_of(other));
    auto created = call("POST", "/api/v1/roles/", R"({"nama":"Meanwhile"})");
    auto updated = call("PUT", other_path, R"({"nama":"Renamed"})");
    auto removed = call("DELETE", other_path);
    EXPECT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(updated.body["data"]["nama"], "Renamed") << updated.raw;
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_FALSE(held_answered) << "the locked update answered before the lock went";

    EXPECT_TRUE(lock.commit());
    update.join();
    EXPECT_EQ(held.body["data"]["nama"], "Waited") << held.raw;
}

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedRoutes, ::testing::ValuesIn(kBackends), backend_name);
