// Restarts the PostgreSQL server under a live pool; runs alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_databases.hpp"

using namespace lw;
using namespace lw::test;

TEST(Reconnect, PoolRecoversAfterServerRestart) {
    const char* restart = std::getenv("LW_TEST_PG_RESTART");
    auto fresh = fresh_database("postgres", "Reconnect_Pool");
    if (!restart || !fresh) return skip_without_server("postgres");
    auto db = connect(*fresh);
    ASSERT_TRUE(db->run({"SELECT ?::int + 1", {store::Value{std::int64_t{1}}}}).ok());
    ASSERT_EQ(std::system(restart), 0);
    // The first statement after the restart finds the link gone, reopens it and goes on.
    for (int i = 0; i < 3; ++i) {
        auto r = db->run({"SELECT ?::int + 1", {store::Value{std::int64_t{i}}}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(store::cell_int(r->rows[0][0]), i + 1);
    }
    auto tx = db->begin();
    EXPECT_TRUE(tx.run({"SELECT 1", {}}).ok());
    EXPECT_TRUE(tx.commit().ok());
}

TEST(Reconnect, MariaDbPoolRecoversAfterServerRestart) {
    const char* restart = std::getenv("LW_TEST_MY_RESTART");
    auto fresh = fresh_database("mysql", "Reconnect_MariaDbPool");
    if (!restart || !fresh) return skip_without_server("mysql");
    auto db = connect(*fresh);
    store::Sql add_one{"SELECT ? + 1", {store::Value{std::int64_t{1}}}};
    ASSERT_TRUE(db->run(add_one).ok());
    ASSERT_EQ(std::system(restart), 0);
    // The prepared statement died with the session; it is prepared again on the new one.
    for (int i = 0; i < 3; ++i) {
        auto r = db->run(add_one);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(store::cell_int(r->rows[0][0]), 2);
    }
}
