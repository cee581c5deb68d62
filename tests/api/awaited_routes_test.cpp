// A guarded list is awaited on the I/O threads: it answers while every worker waits.
#include <chrono>
#include <thread>

#include "api_fixture.hpp"

using namespace lw;
using namespace lw::test;

class AwaitedRoutes : public ApiTest {
  protected:
    Env extra_env() const override { return {{"HTTP_WORKERS", "1"}}; }
};

TEST_P(AwaitedRoutes, AGuardedListAnswersWhileTheOnlyWorkerWaitsOnALock) {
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

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedRoutes, ::testing::ValuesIn(kBackends), backend_name);
