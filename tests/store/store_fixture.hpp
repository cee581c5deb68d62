#pragma once
// A fresh database per test, on each backend in turn.
#include <gtest/gtest.h>

#include <string>

#include "store/migrate.hpp"
#include "store/tables.hpp"
#include "support/test_databases.hpp"

namespace lw::test {

// A statement that keeps the database busy: `seconds` on the servers, counting to `count` on
// SQLite (which has no sleep).
inline std::string busy_statement(store::Dialect d, int seconds, long long count) {
    switch (d) {
        case store::Dialect::kPostgres:
            return "SELECT pg_sleep(" + std::to_string(seconds) + ")";
        case store::Dialect::kMySql:
            return "SELECT SLEEP(" + std::to_string(seconds) + ")";
        case store::Dialect::kSqlite:
            break;
    }
    return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(count) + ") SELECT count(*) FROM n";
}

class StoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto fresh = fresh_database_for_current_test(GetParam());
        if (!fresh) return skip_without_server(GetParam());
        target = *fresh;
        db = connect(target);
        ASSERT_NE(db, nullptr);
    }

    void migrate_all() {
        for (const auto& t : store::all_tables()) {
            ASSERT_TRUE(store::migrate_table(*db, t).ok()) << t.name;
        }
    }

    store::Dialect dialect() const { return db->dialect(); }

    TestDatabase target;
    std::shared_ptr<store::Database> db;
};

}  // namespace lw::test
