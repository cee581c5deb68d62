// Reads taken a few rows at a time: rows in order across takes, other statements on the same
// connection in between, the connection clean and back in the pool afterwards, and at most
// half the pool held by such reads.
#include <gtest/gtest.h>

#include <optional>

#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;
using store::Sql;
using store::Value;

namespace {

class RowStreams : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!db) return;
        ASSERT_TRUE(db->run({"CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20))", {}}));
        for (int i = 1; i <= 10; ++i) {
            ASSERT_TRUE(db->run({"INSERT INTO items (id, name) VALUES (?, ?)",
                                 {Value{std::int64_t(i)}, Value{"item " + std::to_string(i)}}}));
        }
    }

    static std::vector<std::string> ids(const Result<store::QueryResult>& result) {
        std::vector<std::string> out;
        if (!result) return {"failed: " + result.error()};
        for (const auto& row : result->rows) out.push_back(store::cell_text(row.at(0)));
        return out;
    }

    Result<store::RowStream> open_items() {
        return db->open_rows(
            {"SELECT id, name FROM items WHERE id > ? ORDER BY id", {Value{std::int64_t(3)}}});
    }
};

TEST_P(RowStreams, TakesRowsInOrderWithOtherStatementsBetween) {
    auto rows = open_items();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(ids(rows->next(3)), (std::vector<std::string>{"4", "5", "6"}));
    // A batch on the read's own connection, between two takes.
    std::vector<Sql> between{{"SELECT name FROM items WHERE id = ?", {Value{std::int64_t(9)}}},
                             {"SELECT count(*) FROM items", {}}};
    auto results = rows->run_together(between);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(ids(results[0]), std::vector<std::string>{"item 9"});
    EXPECT_EQ(ids(results[1]), std::vector<std::string>{"10"});
    auto second = rows->next(3);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"7", "8", "9"}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rows.at(0).at(1), std::optional<std::string>("item 7"));
    EXPECT_EQ(ids(rows->next(3)), std::vector<std::string>{"10"});
    // After the end nothing more comes, and the read does not start over.
    EXPECT_TRUE(ids(rows->next(3)).empty());
    EXPECT_TRUE(ids(rows->next(3)).empty());
}

TEST_P(RowStreams, ConnectionIsCleanForWritesAfterwards) {
    for (bool read_to_the_end : {true, false}) {
        {
            auto rows = open_items();
            ASSERT_TRUE(rows) << rows.error();
            EXPECT_EQ(ids(rows->next(read_to_the_end ? 100 : 2)).size(), read_to_the_end ? 7u : 2u);
        }
        // Every pooled connection must take a write: none is left inside the read's
        // transaction.
        auto pool = db->pool_state();
        EXPECT_EQ(pool.in_use, 0);
        auto tx = db->begin();
        ASSERT_TRUE(tx.open());
        ASSERT_TRUE(tx.run(
            {"UPDATE items SET name = ? WHERE id = ?",
             {Value{std::string(read_to_the_end ? "end" : "early")}, Value{std::int64_t(1)}}}));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(ids(db->run({"SELECT name FROM items WHERE id = 1", {}})),
              std::vector<std::string>{"early"});
}

TEST_P(RowStreams, HoldAtMostHalfThePool) {
    int allowed = std::max(1, db->pool_state().size / 2);
    std::vector<store::RowStream> open;
    for (int i = 0; i < allowed; ++i) {
        auto rows = open_items();
        ASSERT_TRUE(rows) << i << ": " << rows.error();
        open.push_back(std::move(*rows));
    }
    auto refused = open_items();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), store::kRowStreamsBusy);
    // Plain statements still find a connection.
    EXPECT_EQ(ids(db->run({"SELECT count(*) FROM items", {}})), std::vector<std::string>{"10"});
    open.pop_back();
    auto again = open_items();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(ids(again->next(1)), std::vector<std::string>{"4"});
}

TEST_P(RowStreams, FailedOpenHoldsNothing) {
    int allowed = std::max(1, db->pool_state().size / 2);
    for (int i = 0; i <= allowed; ++i) {
        auto rows =
            db->open_rows({"SELECT id FROM no_such_table WHERE id > ?", {Value{std::int64_t(1)}}});
        EXPECT_FALSE(rows);
        EXPECT_NE(rows.error(), store::kRowStreamsBusy);
    }
    EXPECT_EQ(db->pool_state().in_use, 0);
    auto rows = open_items();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(ids(rows->next(2)), (std::vector<std::string>{"4", "5"}));
}

// MariaDB sends a cursor's rows as they are asked for: one take must be one fetch from the
// server, not one per row (a 100,000-row list took seconds that way).
TEST_P(RowStreams, MariaDbSendsATakeInOneFetch) {
    if (dialect() != store::Dialect::kMySql) GTEST_SKIP() << "MariaDB only";
    auto rows = open_items();
    ASSERT_TRUE(rows) << rows.error();
    std::vector<Sql> fetches{{"SHOW SESSION STATUS LIKE 'Com_stmt_fetch'", {}}};
    auto count = [&] {
        auto status = rows->run_together(fetches);
        return status[0] && !status[0]->rows.empty() ? store::cell_int(status[0]->rows[0].at(1))
                                                     : -1;
    };
    auto before = count();
    ASSERT_GE(before, 0);
    EXPECT_EQ(ids(rows->next(5)).size(), 5u);
    EXPECT_EQ(count() - before, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, RowStreams, ::testing::ValuesIn(kBackends), backend_name);

}  // namespace
