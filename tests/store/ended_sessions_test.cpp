// Sessions the server ended while they sat in the pool (an administrator's command, a
// failover, a pooler's restart) are replaced without failing the requests that find them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/settings.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::store;
using namespace lw::test;

namespace {

class EndedSessions : public StoreTest {
  protected:
    void SetUp() override {
        config::Settings s;
        s.db_pool_size = "4";
        config::replace_settings(s);
        StoreTest::SetUp();
    }
    void TearDown() override { config::replace_settings({}); }

    // The ids of the server's other sessions on this database, asked on `session`.
    std::vector<std::string> other_sessions(Database& server, Connection& session) {
        const Sql list = dialect() == Dialect::kPostgres
                             ? Sql{"SELECT pid FROM pg_stat_activity WHERE datname = "
                                   "current_database() AND pid <> pg_backend_pid()",
                                   {}}
                             : Sql{"SELECT id FROM information_schema.processlist WHERE db = "
                                   "DATABASE() AND id <> CONNECTION_ID()",
                                   {}};
        auto rows = server.run_on(session, list);
        EXPECT_TRUE(rows.ok()) << rows.error();
        std::vector<std::string> ids;
        if (rows)
            for (const auto& row : rows->rows) ids.push_back(cell_text(row[0]));
        return ids;
    }

    // Ends every session of the pool from the server's side and waits until they are gone.
    void end_sessions_from_the_server() {
        auto server = connect_to_server(target);
        ASSERT_NE(server, nullptr);
        auto lease = server->acquire();
        ASSERT_TRUE(lease.ok()) << lease.error();
        auto ids = other_sessions(*server, **lease);
        ASSERT_FALSE(ids.empty());
        for (const auto& id : ids) {
            // The ids come from the server as whole numbers.
            const std::string end = dialect() == Dialect::kPostgres
                                        ? "SELECT pg_terminate_backend(" + id + ")"
                                        : "KILL " + id;
            (void)server->run_plain_on(**lease, end);
        }
        for (int i = 0; i < 100 && !other_sessions(*server, **lease).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(other_sessions(*server, **lease).empty());
    }
};

const Sql kAddOne{"SELECT ? + 1", {Value{std::int64_t{41}}}};

TEST_P(EndedSessions, EachKindOfRequestFindingAnEndedSessionSucceeds) {
    std::vector<Lease> held;
    for (int i = 0; i < 4; ++i) {
        auto lease = db->acquire();
        ASSERT_TRUE(lease.ok()) << lease.error();
        ASSERT_TRUE(db->run_on(**lease, kAddOne).ok());
        held.push_back(std::move(*lease));
    }
    // The last is given back at once: the pool holds one idle session and three are leased.
    held.pop_back();
    end_sessions_from_the_server();

    // Each request below takes the session given back last, which the server has ended.
    auto one = db->run(kAddOne);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(cell_int(one->rows[0][0]), 42);

    held.pop_back();
    auto tx = db->begin();
    ASSERT_TRUE(tx.open());
    EXPECT_TRUE(tx.run(kAddOne).ok());
    EXPECT_TRUE(tx.commit().ok());

    held.pop_back();
    auto both = db->run_together(std::vector<Sql>{kAddOne, kAddOne});
    ASSERT_EQ(both.size(), 2u);
    for (const auto& r : both) EXPECT_TRUE(r.ok()) << r.error();

    held.pop_back();
    auto last = db->run(kAddOne);
    EXPECT_TRUE(last.ok()) << last.error();
}

INSTANTIATE_TEST_SUITE_P(Servers, EndedSessions, ::testing::Values("postgres", "mysql"),
                         backend_name);

}  // namespace
