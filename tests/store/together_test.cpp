// Statements run together: one result per statement in order, failures kept to their own
// statement, the statement cache shared with single runs, and a lost link in the middle.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;
using store::Sql;
using store::Value;

namespace {

class RunTogether : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!db) return;
        ASSERT_TRUE(db->run({"CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20))", {}}));
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(db->run({"INSERT INTO items (id, name) VALUES (?, ?)",
                                 {Value{std::int64_t(i)}, Value{"item " + std::to_string(i)}}}));
        }
    }

    static std::vector<std::string> names(const Result<store::QueryResult>& result) {
        std::vector<std::string> out;
        if (!result) return {"failed: " + result.error()};
        for (const auto& row : result->rows) out.push_back(store::cell_text(row.at(0)));
        return out;
    }
};

const Sql kCount{"SELECT count(*) FROM items WHERE id > ?", {Value{std::int64_t(1)}}};
const Sql kPage{"SELECT name FROM items WHERE id > ? ORDER BY id DESC LIMIT 2 OFFSET 1",
                {Value{std::int64_t(1)}}};
const Sql kMissingTable{"SELECT name FROM no_such_table WHERE id = ?", {Value{std::int64_t(1)}}};
const Sql kByName{"SELECT name FROM items WHERE name = ?", {Value{"item 2"}}};

TEST_P(RunTogether, EachStatementGetsItsOwnResultInOrder) {
    // Twice: the second round runs from the statement cache.
    for (int round = 0; round < 2; ++round) {
        std::vector<Sql> batch{kCount, kPage, kMissingTable, kByName};
        auto results = db->run_together(batch);
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(names(results[0]), std::vector<std::string>{"4"}) << round;
        EXPECT_EQ(names(results[1]), (std::vector<std::string>{"item 4", "item 3"})) << round;
        EXPECT_FALSE(results[2].ok()) << round;
        // A failed statement does not take the ones after it down.
        EXPECT_EQ(names(results[3]), std::vector<std::string>{"item 2"}) << round;
    }
    // The session is usable on its own afterwards, for statements old and new.
    EXPECT_EQ(names(db->run(kCount)), std::vector<std::string>{"4"});
    EXPECT_EQ(names(db->run({"SELECT name FROM items WHERE id = ?", {Value{std::int64_t(5)}}})),
              std::vector<std::string>{"item 5"});
}

TEST_P(RunTogether, EmptyAndSingleBatches) {
    EXPECT_TRUE(db->run_together(std::vector<Sql>{}).empty());
    auto one = db->run_together(std::vector<Sql>{kByName});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(names(one[0]), std::vector<std::string>{"item 2"});
}

TEST_P(RunTogether, StatementsPreparedAloneServeTheBatch) {
    ASSERT_TRUE(db->run(kPage));
    std::vector<Sql> batch{kPage, kPage, kCount};
    auto results = db->run_together(batch);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(names(results[0]), names(results[1]));
    EXPECT_EQ(names(results[2]), std::vector<std::string>{"4"});
}

INSTANTIATE_TEST_SUITE_P(Backends, RunTogether, ::testing::ValuesIn(kBackends), backend_name);

// PostgreSQL sends a batch down one pipeline; its session can be cut from the server side.
class PipelineLink : public RunTogether {
  protected:
    void SetUp() override {
        config::Settings s;
        s.db_pool_size = "1";  // every run takes the same session
        config::replace_settings(s);
        RunTogether::SetUp();
    }
    void TearDown() override { config::replace_settings({}); }

    std::string backend_pid() {
        auto pid = db->run({"SELECT pg_backend_pid()", {}});
        return pid && !pid->rows.empty() ? store::cell_text(pid->rows[0][0]) : "";
    }

    // Ends the pooled session from a second connection, as a server restart would.
    void terminate_from_outside(const std::string& pid) {
        auto other = connect(target);
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(other->run({"SELECT pg_terminate_backend(CAST(? AS integer))", {Value{pid}}}));
    }
};

const Sql kEndOwnSession{"SELECT pg_terminate_backend(pg_backend_pid())", {}};

TEST_P(PipelineLink, LinkLostBeforeTheBatchIsReopenedAndTheBatchRuns) {
    auto pid = backend_pid();
    ASSERT_FALSE(pid.empty());
    terminate_from_outside(pid);
    std::vector<Sql> batch{kCount, kPage};
    auto results = db->run_together(batch);
    EXPECT_EQ(names(results[0]), std::vector<std::string>{"4"});
    EXPECT_EQ(names(results[1]), (std::vector<std::string>{"item 4", "item 3"}));
    EXPECT_NE(backend_pid(), pid);
}

TEST_P(PipelineLink, LinkLostHalfWayIsReportedNotResent) {
    // The session ends after the first statement: the rest fail, and the batch is not sent
    // again, since part of it ran.
    std::vector<Sql> batch{kCount, kEndOwnSession, kPage, kByName};
    auto results = db->run_together(batch);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(names(results[0]), std::vector<std::string>{"4"});
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_FALSE(results[i].ok()) << i;
    // The pool mends the session for the next request.
    EXPECT_EQ(names(db->run(kByName)), std::vector<std::string>{"item 2"});
    auto again = db->run_together(std::vector<Sql>{kCount, kPage});
    EXPECT_EQ(names(again[1]), (std::vector<std::string>{"item 4", "item 3"}));
}

TEST_P(PipelineLink, LinkLostAtTheFirstStatementIsTriedOnceMore) {
    // Nothing succeeded, so the batch runs a second time, and fails the same way.
    std::vector<Sql> batch{kEndOwnSession, kCount};
    auto results = db->run_together(batch);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].ok());
    EXPECT_FALSE(results[1].ok());
    EXPECT_EQ(names(db->run(kCount)), std::vector<std::string>{"4"});
}

INSTANTIATE_TEST_SUITE_P(Backends, PipelineLink, ::testing::Values("postgres"), backend_name);

}  // namespace
