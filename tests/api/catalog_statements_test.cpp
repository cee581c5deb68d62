// How many statements a catalogue answer costs, counted from the statement log, and what a
// failed embed statement gives.
#include "catalog_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Turns on the statement log that statements() counts, and fills in properties whose embeds all
// have rows to find.
class CatalogStatements : public CatalogTest {
  protected:
    Env extra_env() const override { return {{"DB_DEBUG_MODE", "true"}}; }

    // n properties of distinct owners, each with one room, two images and two prices.
    std::vector<std::int64_t> fill(int n) {
        std::vector<std::int64_t> rooms;
        for (int i = 0; i < n; ++i) {
            // A separate owner for each property makes an owner lookup done per row show up as
            // extra statements.
            auto property = put_property(put_user("owner" + std::to_string(i)));
            auto room = put_room(property);
            // One image has room 0 and one names the room; the property's list shows both.
            put_image(property, 0);
            put_image(property, room);
            put_price(property, room);
            put_price(property, room, 1);
            rooms.push_back(room);
        }
        return rooms;
    }
};

// Added to each expected count, because call() sends the token with every request.
constexpr std::size_t kGuard = 1;  // the login-record read

// With 40 properties each limit gives a full page, so a read per row would raise the count between
// limits 1 and 40. Of the 5 statements, 2 are what an empty page costs too, which leaves one each
// for user, gambar and price.
TEST_P(CatalogStatements, ListsCostTheSameWhateverThePageSize) {
    fill(40);
    for (int limit : {1, 10, 40}) {
        Answer page;
        EXPECT_EQ(statements("/api/v1/prop/?limit=" + std::to_string(limit), &page), kGuard + 5)
            << "limit " << limit;
        // Stops here on a short page, whose count would prove nothing about page size.
        ASSERT_EQ(page.body["data"].size(), std::size_t(limit));
        for (const auto& row : page.body["data"]) {
            EXPECT_NE(row["user"]["id"], 0);
            EXPECT_EQ(row["gambar"].size(), 2u);
            EXPECT_EQ(row["price"].size(), 2u);
        }
        EXPECT_EQ(statements("/api/v1/rooms/?limit=" + std::to_string(limit)), kGuard + 4)
            << "limit " << limit;
    }
    // An empty page reads no embedded records.
    EXPECT_EQ(statements("/api/v1/prop/?owner_id=999999"), kGuard + 2);
    // The 80 prices fill this page, yet it costs the same two as the empty property page: no embed
    // is read.
    EXPECT_EQ(statements("/api/v1/pricing/?limit=40"), kGuard + 2);
}

TEST_P(CatalogStatements, ReadsCostOneStatementPerEmbed) {
    auto room = fill(1).front();
    store::RoomServiceTables service;
    service.room_id = room;
    // The service row goes in first, as its id is the price's link. Property 1 is the first row of
    // the fresh database. The price now links a property, a room and a service, so its read costs
    // 1 + 3.
    auto price = put_price(1, room, put(service));
    EXPECT_EQ(statements("/api/v1/prop/1"), kGuard + 4);
    EXPECT_EQ(statements("/api/v1/rooms/" + std::to_string(room)), kGuard + 3);
    EXPECT_EQ(statements("/api/v1/pricing/" + std::to_string(price)), kGuard + 4);
}

// A renamed table makes its embed statement fail, as a lost table or a broken link would.
TEST_P(CatalogStatements, FailedEmbedStatementsFollowTheirRule) {
    auto room = fill(2).front();
    auto price = put_price(1, room);
    // The assertion leaves only this lambda, so after a failed rename the test still goes on. Each
    // table gets its name back before the next is taken away, so each block sees one failing
    // embed.
    auto rename = [&](const std::string& from, const std::string& to) {
        ASSERT_TRUE(db->run({"ALTER TABLE " + from + " RENAME TO " + to, {}}).ok());
    };

    rename("gambars", "gambars_away");
    auto list = call("GET", "/api/v1/prop/");
    ASSERT_EQ(list.status, 200) << list.raw;
    for (const auto& row : list.body["data"]) {
        // Lost images leave the answer at 200 with null in their place, while the prices beside
        // them are still read.
        EXPECT_EQ(row["gambar"], nullptr);
        EXPECT_TRUE(row["price"].is_array());
    }
    EXPECT_EQ(call("GET", "/api/v1/rooms/" + std::to_string(room)).body["data"]["gambar"], nullptr);
    rename("gambars_away", "gambars");

    rename("users", "users_away");
    // The owner is stricter: without it the list and the detail are both refused whole.
    for (std::string path : {"/api/v1/prop/", "/api/v1/prop/1"}) {
        auto a = call("GET", path);
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_EQ(message(a), "Gagal mengambil data") << path;
        // Indexing a missing key of this non-const body gives null, so an absent pagination passes
        // as well as a null one.
        EXPECT_EQ(a.body["pagination"], nullptr) << path;
        EXPECT_EQ(a.body["data"], nullptr) << path;
    }
    rename("users_away", "users");

    rename("rooms", "rooms_away");
    auto read = call("GET", "/api/v1/pricing/" + std::to_string(price));
    ASSERT_EQ(read.status, 200) << read.raw;
    // A price tolerates a lost room: that embed alone is null and its property is still filled in.
    EXPECT_EQ(read.body["data"]["room"], nullptr);
    EXPECT_EQ(read.body["data"]["properties"]["id"], 1);
    rename("rooms_away", "rooms");
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogStatements, ::testing::ValuesIn(kBackends), backend_name);
