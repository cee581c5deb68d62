// The migrate and seed command words, run through the service binary on each backend.
#include <gtest/gtest.h>

#include <regex>

#include "store_fixture.hpp"
#include "support/service_process.hpp"

using namespace lw;
using namespace lw::test;

namespace {

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

}  // namespace

class Commands : public StoreTest {};

TEST_P(Commands, MigrateThenSeedThenSeedAgain) {
    ServiceProcess p(database_env(target));
    auto both = p.run({"migrate", "seed"});
    EXPECT_EQ(both.exit_status, 0) << both.err;
    EXPECT_EQ(both.out,
              "Migration successfully completed!\n"
              "Data Role Utama\n"
              "Data Pilihan Inserted:  6\n"
              "Create default data successfully completed!\n");

    auto again = p.run({"migrate"});
    EXPECT_EQ(again.exit_status, 0) << again.err;

    auto reseed = p.run({"seed", "migrate"});
    EXPECT_EQ(reseed.exit_status, 1);
    EXPECT_TRUE(reseed.out.starts_with("Data Role Utama\n")) << reseed.out;
    EXPECT_EQ(reseed.out.find("Migration"), std::string::npos);  // migrate never ran
    EXPECT_TRUE(std::regex_match(reseed.err, kFatalLine)) << reseed.err;
    EXPECT_NE(reseed.err.find(" Error inserting data Pilihan"), std::string::npos) << reseed.err;

    auto rows = db->run({"SELECT id, nama, value, ket, aktif FROM m_role_utama ORDER BY id", {}});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->rows.size(), 6u);
    EXPECT_EQ(store::cell_text(rows->rows[5][1]), "User");
    EXPECT_EQ(store::cell_bool(rows->rows[0][4]), std::optional<bool>(false));
    EXPECT_EQ(store::cell_bool(rows->rows[4][4]), std::optional<bool>(true));
}

TEST_P(Commands, SeedBeforeMigrateFails) {
    ServiceProcess p(database_env(target));
    auto seed = p.run({"seed"});
    EXPECT_EQ(seed.exit_status, 1);
    EXPECT_NE(seed.err.find("Error inserting data Pilihan"), std::string::npos) << seed.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, Commands, ::testing::ValuesIn(kBackends), backend_name);

TEST(CommandsConnect, UnsupportedDriverStopsBeforeAnything) {
    ServiceProcess p(Env{{"MAIN_DB_DRIVER", "oracle"}});
    auto result = p.run({"migrate", "seed"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d MAIN_DB_DRIVER="oracle": unsupported database driver; )"
            R"(accepted: postgres, mysql or sqlite \(through an instance socket: postgres or mysql\)\n)")))
        << result.err;
}

// Without a database to serve, the driver is named only when a command needs it.
TEST(CommandsConnect, CommandWithoutADriverNamesTheChoices) {
    ServiceProcess p(Env{});
    auto result = p.run({"migrate"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error connecting to the database: unsupported database )"
            R"(driver "" \(MAIN_DB_DRIVER\); accepted: postgres, mysql or sqlite\n)")))
        << result.err;
}

TEST(CommandsConnect, ServerWithUnreachableDatabaseStops) {
    ServiceProcess p(Env{{"MAIN_DB_IS_PORT", "true"},
                         {"MAIN_DB_DRIVER", "postgres"},
                         {"MAIN_DB_HOST", "127.0.0.1"},
                         {"MAIN_DB_PORT", "1"},
                         {"MAIN_DB_NAME", "x"}});
    auto result = p.run({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("Error connecting to the database: "), std::string::npos)
        << result.err;
}
