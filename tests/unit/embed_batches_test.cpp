// Id lists of batched embed reads: distinct, positive, padded so statement texts repeat.
#include <gtest/gtest.h>

#include "api/embed.hpp"

using lw::api::id_batches;
using lw::api::kMaxBatchIds;
using Ids = std::vector<std::int64_t>;

// Ids come out sorted, with repeats and anything below 1 dropped. Each batch is then filled with
// copies of its last id up to a power of two: {5, 1, 3} has three ids, so 5 is repeated to make
// four.
TEST(EmbedBatches, DistinctPositiveIdsPaddedToAPowerOfTwo) {
    struct Case {
        Ids in;
        std::vector<Ids> out;
    } cases[] = {
        {{}, {}},
        {{0, -5}, {}},
        {{7}, {{7}}},
        {{3, 3, 1}, {{1, 3}}},
        {{5, 1, 3}, {{1, 3, 5, 5}}},
        {{9, 0, 2, 4, 6, 8}, {{2, 4, 6, 8, 9, 9, 9, 9}}},
    };
    for (const auto& c : cases) EXPECT_EQ(id_batches(c.in), c.out);
}

TEST(EmbedBatches, LongListsSplitAtTheCap) {
    Ids ids;
    for (std::int64_t i = 1; i <= std::int64_t(kMaxBatchIds) + 3; ++i) ids.push_back(i);
    auto batches = id_batches(ids);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), kMaxBatchIds);
    EXPECT_EQ(batches[0].back(), std::int64_t(kMaxBatchIds));
    // The 1027 ids fill one batch of 1024, and the remaining three are padded to four by repeating
    // 1027.
    EXPECT_EQ(batches[1], (Ids{1025, 1026, 1027, 1027}));
}

TEST(EmbedBatches, InListBindsEveryId) {
    auto sql =
        lw::api::in_list_sql(lw::store::Query("t"), "t.id", {4, 4}, lw::store::Dialect::kSqlite);
    // A repeated id keeps its own placeholder and parameter, so padding survives into the
    // statement.
    EXPECT_EQ(sql.text, "SELECT * FROM t WHERE (t.id IN (?, ?))");
    EXPECT_EQ(sql.params.size(), 2u);
}
