#pragma once
// A fresh database per test, on each backend in turn.
#include <gtest/gtest.h>

#include "store/migrate.hpp"
#include "store/tables.hpp"
#include "support/test_databases.hpp"

namespace lw::test {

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
