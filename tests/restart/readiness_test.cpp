// /readyz against a frozen PostgreSQL server: 503 within about the one-second probe limit,
// naming the database and nothing of its settings, and 200 again once the server runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frozen_server.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/test_databases.hpp"

using namespace lw;
using namespace lw::test;

TEST(Readiness, FrozenDatabaseIsNotReady) {
    auto fresh = fresh_database("postgres", "Readiness_Frozen");
    pid_t postmaster = server_pid("postgres");
    if (!fresh || postmaster <= 0) return skip_without_server("postgres");
    int port = free_port();
    Env env = database_env(*fresh);
    env.insert({{"MAIN_DB_IS_PORT", "true"},
                {"DB_STATEMENT_TIMEOUT", "3"},
                {"MAIN_PORT", std::to_string(port)},
                {"MAIN_MODE", "release"}});
    ServiceProcess service(env);
    ASSERT_TRUE(service.start(port)) << service.err();
    const std::string ready = R"({"status":"ok","checks":{"database":"ok","storage":"ok"}})";
    auto before = request(port, "GET", "/readyz");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, ready);
    {
        Frozen frozen(postmaster);
        ASSERT_GT(frozen.count(), 0u);
        // Twice: the second asks while the first probe is still stuck.
        for (int i = 0; i < 2; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto stuck = request(port, "GET", "/readyz");
            double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(stuck.status, 503);
            EXPECT_EQ(
                stuck.body,
                R"({"status":"unavailable","checks":{"database":"no answer within 1 s","storage":"ok"}})");
            EXPECT_LT(waited, 3.0);  // the 1 s probe limit; 3x proves no hang
            for (const std::string& secret : {fresh->password, fresh->host, fresh->user}) {
                if (!secret.empty()) {
                    EXPECT_EQ(stuck.body.find(secret), std::string::npos);
                }
            }
        }
        auto alive = request(port, "GET", "/healthz");
        EXPECT_EQ(alive.status, 200);
    }
    // The stuck probe ends with the statement limit or once the server runs again.
    bool recovered = false;
    for (int i = 0; i < 50 && !recovered; ++i) {
        recovered = request(port, "GET", "/readyz").status == 200;
        if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(recovered);
}
