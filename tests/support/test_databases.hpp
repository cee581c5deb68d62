#pragma once
// Fresh, empty databases on the servers that scripts/databases started (and SQLite files).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"

namespace lw::test {

struct TestDatabase {
    std::string driver;  // postgres, mysql or sqlite
    std::string host, port, user, password, name;
};

// The backends every store test runs on.
inline const std::vector<std::string> kBackends = {"sqlite", "postgres", "mysql"};

// Drops and creates a database named after `test_name` on `backend`. Empty when that
// server was not started (the caller skips; with LW_REQUIRE_ALL_DATABASES set it fails).
std::optional<TestDatabase> fresh_database(const std::string& backend,
                                           const std::string& test_name);

bool all_databases_required();

// fresh_database() named after the running test.
std::optional<TestDatabase> fresh_database_for_current_test(const std::string& backend);

// For a test whose database server is not there: fails it when LW_REQUIRE_ALL_DATABASES is
// set, otherwise skips it. The caller returns straight after:
//   if (!fresh) return skip_without_server(GetParam());
void skip_without_server(const std::string& backend);

// Names each instance of a suite run on every backend after its backend.
std::string backend_name(const ::testing::TestParamInfo<std::string>& info);

// The service's MAIN_DB_* settings for a test database.
std::map<std::string, std::string> database_env(const TestDatabase& db);

// Connects to a test database through the service's own connect operation (through the
// pooler where the tests run behind one; see LW_TEST_PG_POOLER_PORT).
std::shared_ptr<store::Database> connect(const TestDatabase& db, bool debug = false);

// Connects to the database server itself, never through a pooler: for what must hold for the
// server's own sessions (settings per database, ending sessions).
std::shared_ptr<store::Database> connect_to_server(const TestDatabase& db);

}  // namespace lw::test
