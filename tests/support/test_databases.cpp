/*
 * Makes an empty database for a test and opens connections to it, on the server or SQLite file
 * that the backend name selects. Server addresses come from environment variables, and a missing
 * port variable means the server is not there. fresh_database returns a description that connect,
 * connect_to_server and database_env turn into a handle or into service settings. With a pooler
 * configured, the description carries the pooler's port while creation goes to the server
 * directly.
 */
#include "support/test_databases.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/settings.hpp"
#include "store/model.hpp"
#include "support/temp_folder.hpp"

namespace lw::test {

namespace {

std::string env(const char* name) {
    // An unset variable and an empty one look the same to callers; constructing a string from null
    // would be undefined.
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string database_name(const std::string& test_name) {
    std::string name = "lwt_";
    for (char c : test_name)
        name +=
            std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    // A long name becomes 40 characters, an underscore and at most 8 digits, so 49 at most, within
    // the identifier limits of PostgreSQL and MySQL. The hash covers the whole name, which keeps
    // apart tests that share their first 40 characters.
    if (name.size() > 50)
        name =
            name.substr(0, 40) + "_" + std::to_string(std::hash<std::string>{}(name) % 100000000);
    return name;
}

// Set when the PostgreSQL tests run through a pooler in transaction mode: the tests connect
// to its port, while databases are made and dropped on the server itself.
std::string pooler_port() {
    return env("LW_TEST_PG_POOLER_PORT");
}

}  // namespace

bool all_databases_required() {
    return !env("LW_REQUIRE_ALL_DATABASES").empty();
}

std::optional<TestDatabase> fresh_database(const std::string& backend,
                                           const std::string& test_name) {
    std::string name = database_name(test_name);
    if (backend == "sqlite") {
        std::string file = test_temp_folder() / (name + ".db");
        // SQLite keeps its write-ahead log and shared memory beside the main file, so leftovers of
        // an earlier run go with it.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
        return TestDatabase{"sqlite", "", "", "", "", file};
    }
    if (backend == "postgres") {
        if (env("LW_TEST_PG_PORT").empty()) return std::nullopt;
        TestDatabase db{
            "postgres", env("LW_TEST_PG_HOST"), env("LW_TEST_PG_PORT"), env("LW_TEST_PG_USER"), "",
            name};
        // Connects to the maintenance database, since PostgreSQL cannot drop the database a
        // session is connected to.
        auto admin =
            store::Initialize("postgres", db.user, "", db.port, db.host, "postgres", false);
        if (!admin) return std::nullopt;
        auto lease = (*admin)->acquire();
        (void)(*admin)->run_plain_on(**lease, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        // Two tests creating databases at once contend for the template; try again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Up to 50 tries with 100 ms between them wait about 5 seconds in all. The port is
            // switched to the pooler only once the database exists.
            if ((*admin)->run_plain_on(**lease, "CREATE DATABASE " + name)) {
                if (!pooler_port().empty()) db.port = pooler_port();
                return db;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }
    if (backend == "mysql") {
        if (env("LW_TEST_MY_PORT").empty()) return std::nullopt;
        TestDatabase db{
            "mysql", env("LW_TEST_MY_HOST"), env("LW_TEST_MY_PORT"), env("LW_TEST_MY_USER"), "",
            name};
        auto admin = store::Initialize("mysql", db.user, "", db.port, db.host, "mysql", false);
        if (!admin) return std::nullopt;
        auto lease = (*admin)->acquire();
        (void)(*admin)->run_plain_on(**lease, "DROP DATABASE IF EXISTS " + name);
        if (!(*admin)->run_plain_on(**lease, "CREATE DATABASE " + name)) return std::nullopt;
        return db;
    }
    return std::nullopt;
}

std::optional<TestDatabase> fresh_database_for_current_test(const std::string& backend) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return fresh_database(backend, std::string(info->test_suite_name()) + "_" + info->name());
}

void skip_without_server(const std::string& backend) {
    // Both macros return from this helper only, so the test body would run on if its caller did
    // not return too.
    if (all_databases_required()) GTEST_FAIL() << backend << " server is not available";
    GTEST_SKIP() << backend << " server not started (see scripts/databases)";
}

std::string backend_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

std::shared_ptr<store::Database> connect(const TestDatabase& db, bool debug) {
    if (db.driver == "postgres" && !pooler_port().empty()) {
        // As the service is told behind such a pooler: another session may run each statement.
        config::Settings s = config::settings();
        // This changes the settings of the whole process, and they stay changed after the
        // connection is made.
        s.db_prepared = "false";
        config::replace_settings(s);
    }
    auto handle =
        store::Initialize(db.driver, db.user, db.password, db.port, db.host, db.name, debug);
    return handle ? *handle : nullptr;
}

std::shared_ptr<store::Database> connect_to_server(const TestDatabase& db) {
    TestDatabase direct = db;
    // fresh_database may have put the pooler's port in the description, so the server's own port
    // is put back in a copy.
    if (db.driver == "postgres") direct.port = env("LW_TEST_PG_PORT");
    auto handle = store::Initialize(direct.driver, direct.user, direct.password, direct.port,
                                    direct.host, direct.name, false);
    return handle ? *handle : nullptr;
}

std::map<std::string, std::string> database_env(const TestDatabase& db) {
    std::map<std::string, std::string> vars = {
        {"MAIN_DB_DRIVER", db.driver}, {"MAIN_DB_USER", db.user}, {"MAIN_DB_PASSWORD", db.password},
        {"MAIN_DB_HOST", db.host},     {"MAIN_DB_PORT", db.port}, {"MAIN_DB_NAME", db.name}};
    if (db.driver == "postgres" && !pooler_port().empty()) vars["DB_PREPARED"] = "false";
    return vars;
}

}  // namespace lw::test
