// The service against a frozen PostgreSQL server: a guarded request is answered within the
// statement time limit, and the service serves again once the server runs. Runs alone.
#include <gtest/gtest.h>

#include <chrono>

#include "config/settings.hpp"
#include "frozen_server.hpp"
#include "store/model.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/signed_in.hpp"
#include "support/test_databases.hpp"

using namespace lw;
using namespace lw::test;

namespace {

constexpr const char* kSecret = "frozen-test-key";

TEST(FrozenService, GuardedRequestAnswersWithinTheLimit) {
    auto fresh = fresh_database("postgres", "FrozenService_Guarded");
    pid_t postmaster = server_pid("postgres");
    if (!fresh || postmaster <= 0) return skip_without_server("postgres");
    auto db = connect(*fresh);
    ASSERT_NE(db, nullptr);
    auto caller = prepare_signed_in(db, kSecret);
    store::set_model(nullptr);
    config::replace_settings({});
    ASSERT_TRUE(caller.ok()) << caller.error();

    Env env = database_env(*fresh);
    env.insert({{"MAIN_DB_IS_PORT", "true"},
                {"DB_STATEMENT_TIMEOUT", "2"},
                {"JWT_SECRET", kSecret},
                {"JWT_TIME_TO_LIVE", "3600"}});
    auto service = started_service(env);
    ASSERT_NE(service, nullptr);
    const int port = service->port();
    auto list_roles = [&] {
        return request(port, "GET", "/api/v1/roles/",
                       {{"Authorization", "Bearer " + caller->token}});
    };
    auto before = list_roles();
    ASSERT_EQ(before.status, 200) << before.body;
    {
        Frozen frozen(postmaster);
        ASSERT_GT(frozen.count(), 0u);
        auto start = std::chrono::steady_clock::now();
        auto stuck = list_roles();
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The guard cannot read the login record: busy, try again (the token may be good).
        EXPECT_EQ(stuck.status, 503) << stuck.body;
        EXPECT_LT(waited, 6.0);  // the 2 s limit; 3x proves no hang
    }
    auto after = list_roles();
    EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
