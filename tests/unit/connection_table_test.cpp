// The server's connection bookkeeping: each address's share of the cap, and which idle
// connection makes room for a new one.
#include <gtest/gtest.h>

#include <cstdint>

#include "http/connection_table.hpp"

using lw::http::ConnectionTable;

TEST(ConnectionTable, ShareIsAPercentOfTheCapAndAtLeastOne) {
    struct Case {
        std::size_t capacity;
        int percent;
        std::size_t share;
    } cases[] = {
        {10000, 10, 1000},     {3, 10, 1}, {3, 100, 3}, {1, 1, 1},     {199, 50, 99},
        {1'000'000, 1, 10000}, {0, 10, 1}, {50, 0, 1},  {50, 150, 50}, {SIZE_MAX, 100, SIZE_MAX},
    };
    for (const auto& c : cases) {
        ConnectionTable table(c.capacity, c.percent);
        EXPECT_EQ(table.per_address_share(), c.share) << c.capacity << " at " << c.percent << "%";
    }
}

TEST(ConnectionTable, AnAddressOverItsShareIsRefusedWhileOthersAreTaken) {
    ConnectionTable table(10, 20);  // two per address
    EXPECT_TRUE(table.admit(1, "10.0.0.1").admitted);
    EXPECT_TRUE(table.admit(2, "10.0.0.1").admitted);
    auto over = table.admit(3, "10.0.0.1");
    EXPECT_FALSE(over.admitted);
    EXPECT_FALSE(over.evicted);
    EXPECT_TRUE(table.admit(4, "10.0.0.2").admitted);
    EXPECT_EQ(table.count_from("10.0.0.1"), 2u);
    EXPECT_EQ(table.size(), 3u);

    table.remove(1);
    EXPECT_TRUE(table.admit(5, "10.0.0.1").admitted);  // a place of its share came free
    table.remove(99);                                  // unknown: nothing changes
    EXPECT_EQ(table.size(), 3u);
}

TEST(ConnectionTable, AtTheCapTheLongestIdleMakesRoom) {
    ConnectionTable table(3, 100);
    for (ConnectionTable::Id id : {1, 2, 3}) ASSERT_TRUE(table.admit(id, "a").admitted);
    // 1 answers a request and waits again: now 2 has waited longest.
    table.mark_busy(1);
    table.mark_idle(1);
    // 3 has a request in progress: never chosen.
    table.mark_busy(3);

    auto first = table.admit(4, "b");
    EXPECT_TRUE(first.admitted);
    EXPECT_EQ(first.evicted, ConnectionTable::Id{2});
    auto second = table.admit(5, "b");
    EXPECT_EQ(second.evicted, ConnectionTable::Id{1});
    auto third = table.admit(6, "b");  // 4 and 5 are idle since they came, 4 first
    EXPECT_EQ(third.evicted, ConnectionTable::Id{4});
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.count_from("a"), 1u);
    EXPECT_EQ(table.count_from("b"), 2u);

    // The evicted ones leave later; that changes no count.
    for (ConnectionTable::Id id : {1, 2, 4}) table.remove(id);
    EXPECT_EQ(table.size(), 3u);
}

TEST(ConnectionTable, WhenEveryConnectionIsBusyTheNewOneIsRefused) {
    ConnectionTable table(2, 100);
    ASSERT_TRUE(table.admit(1, "a").admitted);
    ASSERT_TRUE(table.admit(2, "b").admitted);
    table.mark_busy(1);
    table.mark_busy(2);
    auto refused = table.admit(3, "c");
    EXPECT_FALSE(refused.admitted);
    EXPECT_FALSE(refused.evicted);
    EXPECT_EQ(table.count_from("c"), 0u);

    table.mark_idle(2);
    auto taken = table.admit(4, "c");
    EXPECT_TRUE(taken.admitted);
    EXPECT_EQ(taken.evicted, ConnectionTable::Id{2});
}

TEST(ConnectionTable, AFullAddressIsRefusedWithoutEvictingAnyone) {
    ConnectionTable table(4, 50);  // two per address
    for (ConnectionTable::Id id : {1, 2}) ASSERT_TRUE(table.admit(id, "a").admitted);
    for (ConnectionTable::Id id : {3, 4}) ASSERT_TRUE(table.admit(id, "b").admitted);
    auto over = table.admit(5, "a");
    EXPECT_FALSE(over.admitted);
    EXPECT_FALSE(over.evicted);
    EXPECT_EQ(table.size(), 4u);
}

TEST(ConnectionTable, AnEvictedConnectionIsChosenOnceAndCountsAgainWhenKept) {
    ConnectionTable table(2, 100);
    ASSERT_TRUE(table.admit(1, "a").admitted);
    ASSERT_TRUE(table.admit(2, "b").admitted);
    EXPECT_EQ(table.admit(3, "c").evicted, ConnectionTable::Id{1});
    EXPECT_EQ(table.count_from("a"), 0u);
    // 1 turned busy before it could be closed: it stays, and counts again.
    table.mark_busy(1);
    table.keep(1);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.count_from("a"), 1u);
    EXPECT_EQ(table.admit(4, "d").evicted, ConnectionTable::Id{2});
    // Once its request is answered it waits behind those idle before it.
    table.mark_idle(1);
    EXPECT_EQ(table.admit(5, "e").evicted, ConnectionTable::Id{3});
    EXPECT_EQ(table.admit(6, "f").evicted, ConnectionTable::Id{4});
    EXPECT_EQ(table.admit(7, "g").evicted, ConnectionTable::Id{1});

    table.keep(7);  // never evicted: nothing changes
    EXPECT_EQ(table.size(), 3u);
}

TEST(ConnectionTable, AnIdInUseIsRefused) {
    ConnectionTable table(4, 100);
    ASSERT_TRUE(table.admit(1, "a").admitted);
    EXPECT_FALSE(table.admit(1, "b").admitted);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.count_from("b"), 0u);
}
