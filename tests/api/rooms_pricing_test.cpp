// Rooms and pricing over HTTP on each backend.
#include "catalog_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Exercises two linked resources, rooms with their images and prices, and prices with their
// property, room and service. Tests put linked rows straight into the tables through the fixture
// and then look at how the HTTP answers nest them. A single read carries the linked rows, while a
// list of prices sends bare rows. The filter tests rely on ids counting up from 1 in the order of
// insertion, and on lists running newest first. The two resources differ in what they answer for
// an empty list and after a delete.
class Rooms : public CatalogTest {};

TEST_P(Rooms, CreateReadUpdateDelete) {
    // The id and updated_at in the body are ignored: the service gives its own id, and updated_at
    // stays null.
    auto created = call("POST", "/api/v1/rooms/",
                        R"({"id":99,"property_id":3,"room_number":"101","avalability":"yes",
                            "updated_at":"2020-01-02T03:04:05Z"})");
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_NE(created.body["data"]["id"], 99);
    EXPECT_EQ(created.body["data"]["updated_at"], nullptr);
    std::string id = id_text(created);
    std::int64_t rid = std::stoll(id);

    // The link goes by room id alone: the image under property 8 and the price under property 0
    // both belong to this room, while the image and the price with room 0 must stay out.
    auto own_image = put_image(3, rid);
    auto elsewhere_image = put_image(8, rid);  // linked by room, whatever its property
    put_image(3, 0);
    auto own_price = put_price(0, rid, 2);
    put_price(3, 0);

    auto read = call("GET", "/api/v1/rooms/" + id);
    ASSERT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(read.body["data"]["avalability"], "yes");
    // Counting the key shows that it is absent, which a comparison with null would not.
    EXPECT_EQ(read.body["data"].count("user"), 0u);
    EXPECT_EQ(ids(read.body["data"]["gambar"]),
              (std::vector<std::int64_t>{own_image, elsewhere_image}));
    EXPECT_EQ(ids(read.body["data"]["price"]), std::vector<std::int64_t>{own_price});

    auto updated = call("PUT", "/api/v1/rooms/" + id, R"({"description":"sea view"})");
    ASSERT_EQ(updated.status, 200) << updated.raw;
    EXPECT_EQ(updated.body["data"]["description"], "sea view");
    EXPECT_EQ(updated.body["data"]["room_number"], "101");

    // A room_number of 256 characters gets through the binder and fails only when the row is
    // added, so it has the add message. 18446744073709551616 is 2^64, one more than an unsigned
    // 64-bit id can hold.
    struct Case {
        std::string method, path, body, message;  // empty: the binder's own text
    } failures[] = {
        {"POST", "/api/v1/rooms/", "", "EOF"},
        {"POST", "/api/v1/rooms/", R"({"property_id":"3"})", ""},
        {"POST", "/api/v1/rooms/", R"({"room_number":")" + std::string(256, '1') + "\"}",
         "Data gagal ditambahkan"},
        {"PUT", "/api/v1/rooms/" + id, R"({"property_id":true})", ""},
        {"PUT", "/api/v1/rooms/" + id, "{}", "Data gagal diupdate"},
        {"PUT", "/api/v1/rooms/0", R"({"description":"x"})", "Data tidak ditemukan"},
        {"GET", "/api/v1/rooms/18446744073709551616", "", "Invalid ID format"},
    };
    for (const auto& c : failures) {
        auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body.substr(0, 30);
        if (c.message.empty()) {
            EXPECT_NE(message(a).find("invalid value"), std::string::npos) << message(a);
        } else {
            EXPECT_EQ(message(a), c.message) << c.method << " " << c.path;
        }
        EXPECT_EQ(a.body["data"], nullptr);
    }

    auto removed = call("DELETE", "/api/v1/rooms/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["data"], nullptr);
    EXPECT_EQ(message(call("DELETE", "/api/v1/rooms/" + id)), "Data tidak ditemukan");
}

TEST_P(Rooms, FiltersUseTheirOwnSpelling) {
    // The rows get ids 1, 2 and 3 in this order, which the expected lists below use.
    struct Row {
        std::int64_t property;
        std::string number, avalability;
    } rows[] = {{5, "101", "yes"}, {5, "102", "no"}, {6, "101", "yes"}};
    for (const auto& r : rows) {
        store::RoomTables room;
        room.property_id = r.property;
        room.room_number = r.number;
        room.avalability = r.avalability;
        put(room);
    }
    // A search for 101 finds rows 1 and 3, listed as 3, 1. Property 5 has rows 2 and 1, so page 2
    // at one a page holds row 1, while the total stays 2.
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;
        std::int64_t total;
    } cases[] = {
        {"search=101", {3, 1}, 2},
        {"search=101&property_id=5", {1}, 1},
        {"property_id=5&limit=1&page=2", {1}, 2},
        {"avalability=no", {2}, 1},
        {"availability=no", {3, 2, 1}, 3},  // only the column's spelling filters
    };
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/rooms/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << a.raw;
        EXPECT_EQ(ids(a.body["data"]), c.ids) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], c.total) << c.query;
        for (const auto& r : a.body["data"]) {
            // No images or prices are stored here, and the keys must still be there as empty
            // lists.
            EXPECT_EQ(r["gambar"], nlohmann::json::array());
            EXPECT_EQ(r["price"], nlohmann::json::array());
        }
    }
    // A room list without a match answers null data, where pricing answers an empty list.
    EXPECT_EQ(call("GET", "/api/v1/rooms/?search=999").body["data"], nullptr);
    auto bad = call("GET", "/api/v1/rooms/?property_id=five");
    EXPECT_EQ(bad.status, 400);
    // On a list failure the pagination is an empty array, not null.
    EXPECT_EQ(bad.body["pagination"], nlohmann::json::array());
}

INSTANTIATE_TEST_SUITE_P(Backends, Rooms, ::testing::ValuesIn(kBackends), backend_name);

class Pricing : public CatalogTest {};

TEST_P(Pricing, CreateReadUpdateDelete) {
    auto empty = call("GET", "/api/v1/pricing/");
    EXPECT_EQ(empty.body["data"], nlohmann::json::array()) << empty.raw;
    EXPECT_EQ(empty.body["pagination"]["total_data"], 0);

    // Each link gets a real row, so that the read further down can nest all three.
    auto property = put_property(0);
    auto room = put_room(property);
    store::RoomServiceTables service;
    service.room_id = room;
    service.service_type = "laundry";
    auto service_id = put(service);

    auto created =
        call("POST", "/api/v1/pricing/",
             R"({"id":99,"property_id":)" + std::to_string(property) + R"(,"room_id":)" +
                 std::to_string(room) + R"(,"service_id":)" + std::to_string(service_id) +
                 R"(,"price_type":"monthly","price_value":750000.25})");
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_NE(created.body["data"]["id"], 99);
    // 750000.25 ends in a quarter, which binary floating point holds exactly, so comparing for
    // equality works; a value such as 0.1 might not survive a column of another precision.
    EXPECT_EQ(created.body["data"]["price_value"], 750000.25);
    EXPECT_EQ(created.body["data"]["updated_at"], nullptr);
    std::string id = id_text(created);

    auto read = call("GET", "/api/v1/pricing/" + id);
    ASSERT_EQ(read.status, 200) << read.raw;
    const auto& data = read.body["data"];
    EXPECT_EQ(data["price_value"], 750000.25);
    EXPECT_EQ(data["properties"]["id"], property);
    EXPECT_EQ(data["properties"].count("user"), 0u);
    EXPECT_EQ(data["room"]["id"], room);
    // Nested rows come without their own links, so the room here has no gambar key at all.
    EXPECT_EQ(data["room"].count("gambar"), 0u);
    EXPECT_EQ(data["room_service"]["service_type"], "laundry");
    // The order is checked in the raw text because the parsed object sorts its keys. The closing
    // quote in "room" keeps the search from stopping at room_id or room_service.
    EXPECT_LT(read.raw.find("\"properties\""), read.raw.find("\"room\""));
    EXPECT_LT(read.raw.find("\"room\""), read.raw.find("\"room_service\""));

    // A zero price leaves the stored one; the answer shows the row as it now is.
    auto updated =
        call("PUT", "/api/v1/pricing/" + id, R"({"price_value":0,"price_type":"daily"})");
    ASSERT_EQ(updated.status, 200) << updated.raw;
    EXPECT_EQ(updated.body["data"]["price_value"], 750000.25);
    EXPECT_EQ(updated.body["data"]["price_type"], "daily");
    auto priced = call("PUT", "/api/v1/pricing/" + id, "price_value=12.5",
                       "application/x-www-form-urlencoded");
    EXPECT_EQ(priced.body["data"]["price_value"], 12.5) << priced.raw;

    // A price of 0 counts as not given, so a body with nothing else has nothing to update and is
    // refused.
    struct Case {
        std::string method, path, body, message;
    } failures[] = {
        {"POST", "/api/v1/pricing/", R"({"price_value":"cheap"})", "invalid value"},
        {"PUT", "/api/v1/pricing/" + id, R"({"price_value":0})", "Data gagal diupdate"},
        {"PUT", "/api/v1/pricing/" + id, R"({"room_id":"x"})", "invalid value"},
        {"GET", "/api/v1/pricing/999", "", "Data tidak ditemukan"},
    };
    for (const auto& c : failures) {
        auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.method << " " << c.body;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << message(a);
    }

    // Unlike a room's delete, this one answers the row it removed.
    auto removed = call("DELETE", "/api/v1/pricing/" + id);
    EXPECT_EQ(removed.body["data"]["price_type"], "daily");
    EXPECT_EQ(message(call("DELETE", "/api/v1/pricing/" + id)), "Data tidak ditemukan");
}

TEST_P(Pricing, ReadGivesNullForWhatIsNotThere) {
    auto property = put_property(0);
    auto room = put_room(property);
    // No property has the id property + 1000, and no service has the id 17. A price may point at
    // rows that do not exist: the read still succeeds, with null for that link and the others
    // filled in.
    struct Case {
        std::string name;
        std::int64_t property, room, service;
        bool has_property, has_room;
    } cases[] = {
        {"service 0", property, room, 0, true, true},
        {"missing room", property, 4242, 0, true, false},
        {"deleted property", property + 1000, room, 17, false, true},
    };
    for (const auto& c : cases) {
        auto id = put_price(c.property, c.room, c.service);
        auto read = call("GET", "/api/v1/pricing/" + std::to_string(id));
        ASSERT_EQ(read.status, 200) << c.name << read.raw;
        EXPECT_EQ(read.body["data"]["properties"].is_null(), !c.has_property) << c.name;
        EXPECT_EQ(read.body["data"]["room"].is_null(), !c.has_room) << c.name;
        EXPECT_EQ(read.body["data"]["room_service"], nullptr) << c.name;
    }
    // The list sends the rows as they are.
    auto list = call("GET", "/api/v1/pricing/");
    EXPECT_EQ(list.body["data"].size(), 3u);
    // List rows lack the key altogether, where a single read has it even when null.
    EXPECT_EQ(list.body["data"][0].count("properties"), 0u);
}

TEST_P(Pricing, IntegerFiltersAndIgnoredSearch) {
    // The arguments are property, room and service, and the rows get ids 1 to 3; the daily price
    // becomes row 4.
    put_price(1, 10, 0);
    put_price(1, 11, 5);
    put_price(2, 10, 5);
    store::PricingTables daily;
    daily.property_id = 2;
    daily.price_type = "daily";
    put(daily);
    // Filters combine: property 2 has rows 3 and 4, service 5 has rows 2 and 3, so both together
    // leave row 3. A search changes nothing, so all four rows come back.
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"property_id=1", {2, 1}},         {"room_id=10", {3, 1}},
        {"service_id=5", {3, 2}},          {"price_type=daily", {4}},
        {"search=anything", {4, 3, 2, 1}}, {"property_id=2&service_id=5", {3}},
    };
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/pricing/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << a.raw;
        EXPECT_EQ(ids(a.body["data"]), c.ids) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], std::int64_t(c.ids.size())) << c.query;
    }
    // Room 10 has rows 3 and 1, so a limit of 1 leaves a second page to link to. The link keeps
    // room_id but drops the ignored search.
    auto linked = call("GET", "/api/v1/pricing/?search=x&room_id=10&limit=1");
    EXPECT_EQ(linked.body["pagination"]["next_page_url"],
              "http://app/pricing?page=2&limit=1&room_id=10");
    // Only plain integer text is accepted: 2.0 and 1e3 are refused and not read as 2 and 1000.
    for (std::string query : {"room_id=abc", "service_id=2.0", "property_id=1e3"}) {
        expect_list_failure(call("GET", "/api/v1/pricing/?" + query), query);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Pricing, ::testing::ValuesIn(kBackends), backend_name);
