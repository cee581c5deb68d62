// Connecting: driver words, error texts, the statement log, reconnection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "store/model.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;

TEST(Connect, UnsupportedDrivers) {
    const std::string tcp = " (MAIN_DB_DRIVER); accepted: postgres, mysql or sqlite";
    const std::string socket = " (MAIN_DB_DRIVER); accepted: postgres or mysql";
    EXPECT_EQ(store::Initialize("", "u", "p", "1", "h", "d", false).error(),
              "unsupported database driver \"\"" + tcp);
    EXPECT_EQ(store::Initialize("Oracle", "u", "p", "1", "h", "d", false).error(),
              "unsupported database driver \"oracle\"" + tcp);
    EXPECT_EQ(store::InitializeUnixSocket("Postgres", "u", "p", "d", "x").error(),
              "unsupported database driver \"Postgres\"" + socket);
    EXPECT_EQ(store::InitializeUnixSocket("sqlite", "u", "p", "d", "x").error(),
              "unsupported database driver \"sqlite\"" + socket);
}

TEST(Connect, DriverWordIsCaseInsensitiveOverTcp) {
    auto fresh = fresh_database("postgres", "Connect_DriverWord");
    if (!fresh) return skip_without_server("postgres");
    auto db = store::Initialize("Postgres", fresh->user, "", fresh->port, fresh->host, fresh->name,
                                false);
    ASSERT_TRUE(db.ok()) << db.error();
    // The session zone is set, but instants are bound and read as such.
    auto zone = (*db)->run({"SHOW TimeZone", {}});
    ASSERT_TRUE(zone.ok());
    EXPECT_EQ(store::cell_text(zone->rows[0][0]), "Asia/Jakarta");
}

TEST(Connect, ClientLibraryErrorsPassThrough) {
    for (const char* driver : {"postgres", "mysql"}) {
        auto db = store::Initialize(driver, "nobody", "wrong", "1", "127.0.0.1", "none", false);
        ASSERT_FALSE(db.ok()) << driver;
        EXPECT_FALSE(db.error().empty());
        EXPECT_EQ(db.error().find("unsupported"), std::string::npos);
    }
}

TEST(Connect, InstanceSocketDirectory) {
    const char* restart = std::getenv("LW_TEST_PG_RESTART");
    if (!restart) GTEST_SKIP();
    std::string command = restart;
    auto k = command.find("-k ");
    std::string socket_dir = command.substr(k + 3, command.find(' ', k + 3) - k - 3);
    // An absolute path is used as the socket directory itself (the default port applies,
    // so point the server's socket name at it through PGPORT).
    ::setenv("PGPORT", std::getenv("LW_TEST_PG_PORT"), 1);
    auto db = store::InitializeUnixSocket("postgres", "postgres", "", "postgres", socket_dir);
    ::unsetenv("PGPORT");
    ASSERT_TRUE(db.ok()) << db.error();
}

TEST(Connect, MySqlThroughItsUnixSocket) {
    const char* socket = std::getenv("LW_TEST_MY_SOCKET");
    auto fresh = fresh_database("mysql", "Connect_MySqlSocket");
    if (!socket || !fresh) return skip_without_server("mysql");
    auto db = store::InitializeUnixSocket("mysql", fresh->user, "", fresh->name, socket);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE((*db)->run({"SELECT 1", {}}).ok());
    EXPECT_EQ(
        store::InitializeUnixSocket("MySQL", "u", "p", "d", socket).error(),
        "unsupported database driver \"MySQL\" (MAIN_DB_DRIVER); accepted: postgres or mysql");
}

class StatementLog : public StoreTest {};

TEST_P(StatementLog, DebugWritesEveryStatementWithoutValues) {
    auto logged = connect(target, true);
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    auto r = logged->run({"SELECT ? AS secret", {store::Value{std::string("hunter2")}}});
    auto bad = logged->run({"SELECT * FROM no_such_table", {}});
    std::cout.rdbuf(old);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(bad.ok());
    std::string log = captured.str();
    EXPECT_NE(log.find("AS secret"), std::string::npos) << log;
    EXPECT_NE(log.find("no_such_table"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_P(StatementLog, QuietModeLogsOnlyFailures) {
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    (void)db->run({"SELECT 1", {}});
    (void)db->run({"SELECT * FROM no_such_table", {}});
    std::cout.rdbuf(old);
    std::string log = captured.str();
    EXPECT_EQ(log.find("SELECT 1"), std::string::npos) << log;
    EXPECT_NE(log.find("[SQL] error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementLog, ::testing::ValuesIn(kBackends), backend_name);
