/*
 * Checks paging from the query string to the finished JSON block, with requests built in memory.
 * Page, limit and sort are read from a target first, with a default in place of a value that
 * cannot be used. Totals are then turned into a row range and neighbour links, and declared
 * filters go from the query into values and back into those links. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "api/paging.hpp"

using namespace lw;
using namespace lw::api;

namespace {

Pagination paging_of(const std::string& query) {
    http::Request req;
    // EXPECT rather than ASSERT, because gtest's fatal form only compiles in a function that
    // returns void.
    EXPECT_TRUE(req.set_target("/x?" + query));
    return GeneratePaginationFromRequest(req);
}

}  // namespace

TEST(Paging, ReadsPageLimitAndSort) {
    struct Case {
        std::string query;
        std::int64_t page, limit;
        std::string sort;
    } cases[] = {
        {"", 1, 10, "id asc"},
        {"page=0", 1, 10, "id asc"},
        {"page=-3", 1, 10, "id asc"},
        {"page=x", 1, 10, "id asc"},
        {"page=1&page=4", 4, 10, "id asc"},
        {"page=%2B2&limit=007", 2, 7, "id asc"},
        {"page=+2", 1, 10, "id asc"},  // a raw + is a space
        {"limit=x", 1, 10, "id asc"},
        {"limit=-1", 1, -1, "id asc"},
        {"limit=0", 1, 10, "id asc"},  // a zero limit is the default
        {"limit=99999999999999999999", 1, 10, "id asc"},
        {"sort=nama:desc", 1, 10, "nama desc"},
        {"sort=a:b:c", 1, 10, "a:b:c"},
        {"page=", 1, 10, "id asc"},
    };
    // "%2B2" decodes to "+2" and reads as 2, while a raw "+2" decodes to " 2" and falls back to
    // page 1. A limit of -1 is kept as it is; a number too large for 64 bits becomes 10.
    for (const auto& c : cases) {
        auto p = paging_of(c.query);
        EXPECT_EQ(p.Page, c.page) << c.query;
        EXPECT_EQ(p.Limit, c.limit) << c.query;
        EXPECT_EQ(p.Sort, c.sort) << c.query;
    }
}

TEST(Paging, BlockFollowsTheWorkedExample) {
    // Page 2 of 25 rows by 10 starts at (2-1)*10+1 = 11, and the last page is 25/10 rounded up, 3.
    auto d = CalculatePaginationDetails(25, 10, 2, "id asc", "B", "rooms");
    EXPECT_EQ(
        to_json(d),
        R"({"total_data":25,"per_page":10,"current_page":2,"last_page":3,"from":11,"to":20,)"
        R"("next_page_url":"B/rooms?page=3\u0026limit=10","prev_page_url":"B/rooms?page=1\u0026limit=10"})");
    // A full third page would end at 30; To stops at the total, 25.
    auto last = CalculatePaginationDetails(25, 10, 3, "", "B", "rooms");
    EXPECT_EQ(last.From, 21);
    EXPECT_EQ(last.To, 25);
    EXPECT_FALSE(last.NextPage);
}

TEST(Paging, ZeroBlocks) {
    struct Case {
        std::int64_t total, limit, page, last_page;
    } cases[] = {
        {0, 10, 1, 0},   // nothing found
        {20, 10, 5, 2},  // past the last page
        {7, -1, 1, -7},  // no row limit
        {7, 10, 0, 0},   // no page
    };
    for (const auto& c : cases) {
        // LastPage is still worked out when the rest is zeroed: 20 rows by 10 give 2 for page 5,
        // and 7 by -1 gives -7. Page 0 gives 0.
        auto d = CalculatePaginationDetails(c.total, c.limit, c.page, "", "B", "m");
        EXPECT_EQ(d.LastPage, c.last_page) << c.total << "/" << c.limit << "/" << c.page;
        EXPECT_EQ(d.TotalRows, 0);
        EXPECT_EQ(d.From, 0);
        EXPECT_FALSE(d.NextPage);
        EXPECT_FALSE(d.PrevPage);
    }
}

TEST(Paging, LinksCarryTheFiltersEncoded) {
    // Static, as each value refers back to its filter through `filter`.
    static constexpr Filter kFilters[] = {{"search", "t.nama = ?"},
                                          {"property_id", "t.property_id = ?"},
                                          {"aktif", "t.aktif = ?", false}};
    http::Request req;
    ASSERT_TRUE(req.set_target("/x?property_id=5&search=a%2Cb%3Ac+d&aktif=true&page=2"));
    auto values = filters_from_request(kFilters, req);
    ASSERT_EQ(values.size(), 2u);           // search first, aktif never from a request
    EXPECT_EQ(values[0].value, "a,b:c d");  // taken whole
    EXPECT_EQ(values[1].value, "5");
    auto d =
        CalculatePaginationDetails(30, 10, 2, "", "http://app/", "roles", link_filters(values));
    // Base and path are joined with a slash without trimming, hence the double one. Filters follow
    // the order of kFilters, not that of the query.
    EXPECT_EQ(*d.NextPage, "http://app//roles?page=3&limit=10&search=a%2Cb%3Ac+d&property_id=5");
    EXPECT_EQ(*d.PrevPage, "http://app//roles?page=1&limit=10&search=a%2Cb%3Ac+d&property_id=5");
}

TEST(Paging, FilterValuesAreNeverClassifiedBySubstring) {
    static constexpr Filter kFilters[] = {{"search", "t.nama = ?"},
                                          {"availability", "t.availability = ?"}};
    http::Request req;
    ASSERT_TRUE(req.set_target("/x?availability=research&status=user_id"));
    auto values = filters_from_request(kFilters, req);
    // "status" is not declared in kFilters, so it is dropped.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].filter->key, "availability");
    EXPECT_EQ(values[0].value, "research");
}
