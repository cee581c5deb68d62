// Guarded lists, writes, sign-in and the token routes are awaited on the I/O threads: they
// answer while every worker waits, and a write waiting on a lock holds no worker.
#include <atomic>
#include <chrono>
#include <thread>

#include "accounts/login_records.hpp"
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

// The one worker waits inside a user's delete (its logins are locked); sign-in, registration
// and the token routes never need it.
TEST_P(AwaitedRoutes, SignInAndTokenRoutesAnswerWhileTheWorkerWaits) {
    // Row locks alone: MariaDB's gap locks and SQLite's database lock would hold these writes
    // too, whatever thread they run on.
    if (db->dialect() != store::Dialect::kPostgres) GTEST_SKIP();
    auto role = call("POST", "/api/v1/roles/", R"({"nama":"Guest"})");
    ASSERT_EQ(role.status, 200) << role.raw;
    const std::string role_id = std::to_string(role.body["data"]["id"].get<std::int64_t>());
    // The fixture's token is user 1's: the user whose logins are locked comes after it.
    auto first = call("POST", "/api/v1/users/",
                      R"({"email":"first@example.com","password":"secret","nama":"F"})");
    ASSERT_EQ(first.status, 200) << first.raw;
    auto leaving = call("POST", "/api/v1/users/",
                        R"({"email":"leaving@example.com","password":"secret","nama":"L"})");
    ASSERT_EQ(leaving.status, 200) << leaving.raw;
    const auto leaving_id = leaving.body["data"]["id"].get<std::uint64_t>();
    auto login = accounts::CreateAuth(leaving_id);
    ASSERT_TRUE(login.ok()) << login.error();

    auto lock = db->begin();
    ASSERT_TRUE(lock.run(
        {"SELECT id FROM login_auths WHERE id = ? FOR UPDATE", {store::Value{login->id}}}));
    Answer removed;
    std::atomic<bool> remove_answered{false};
    std::thread remove([&] {
        removed = call("DELETE", "/api/v1/users/" + std::to_string(leaving_id));
        remove_answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto checked = call("GET", "/api/v1/auth/check_token");
    EXPECT_EQ(checked.status, 200) << checked.raw;
    auto refreshed = call("GET", "/api/v1/auth/refresh_token");
    EXPECT_EQ(refreshed.status, 200) << refreshed.raw;
    if (refreshed.status == 200) token = refreshed.body["data"]["access_token"];
    auto registered = call(
        "POST", "/api/v1/auth/register",
        R"({"email":"new@example.com","password":"secret","nama":"N","role_id":)" + role_id + "}");
    EXPECT_EQ(registered.status, 200) << registered.raw;
    auto signed_in =
        call("POST", "/api/v1/auth/login", R"({"email":"new@example.com","password":"secret"})");
    EXPECT_EQ(signed_in.status, 200) << signed_in.raw;
    EXPECT_EQ(signed_in.body["data"]["akses_level"]["role"]["nama"], "Guest") << signed_in.raw;
    auto google = call("POST", "/api/v1/auth/login_with_google",
                       R"({"google_uid":"g-1","name":"G","photo":"p","email":"g@example.com"})");
    EXPECT_EQ(google.status, 200) << google.raw;
    auto logged_out = call("POST", "/api/v1/auth/logout");
    EXPECT_EQ(logged_out.status, 200) << logged_out.raw;
    EXPECT_FALSE(remove_answered) << "the delete answered before the lock went";

    EXPECT_TRUE(lock.commit());
    remove.join();
    EXPECT_EQ(removed.status, 200) << removed.raw;
}

INSTANTIATE_TEST_SUITE_P(Backends, AwaitedRoutes, ::testing::ValuesIn(kBackends), backend_name);
