// Properties over HTTP on each backend: the five operations, filters and embedded records.
#include "catalog_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Checks the property routes from two sides: HTTP bodies for what the five operations answer, and
// rows put straight into the store for filters, pages and embedded records. An embedded owner,
// image or price is tied to its property by the ids given to the put helpers, so users are made
// before properties, and properties before rooms. The filter test names its rows by literal id,
// newest first, and so needs ids that start at 1.
class Properties : public CatalogTest {};

TEST_P(Properties, CreateReadUpdateDelete) {
    // A client may send id and updated_at, but the row gets its own id and starts with a null
    // updated_at.
    auto created =
        call("POST", "/api/v1/prop/",
             R"({"id":99,"owner_id":5,"title":"Villa","updated_at":"2020-01-02T03:04:05Z"})");
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(message(created), "Data berhasil ditambahkan");
    EXPECT_NE(created.body["data"]["id"], 99);
    EXPECT_EQ(created.body["data"]["updated_at"], nullptr);
    EXPECT_NE(created.body["data"]["created_at"], nullptr);
    // count tests for absence, because operator[] on a JSON object that is not const would add the
    // member as null.
    EXPECT_EQ(created.body["data"].count("user"), 0u);  // create answers the stored row only
    std::string id = id_text(created);

    // The owner does not exist: the zero user record; no images or prices: empty lists.
    auto read = call("GET", "/api/v1/prop/" + id);
    ASSERT_EQ(read.status, 200) << read.raw;
    const auto& data = read.body["data"];
    EXPECT_EQ(data["title"], "Villa");
    EXPECT_EQ(data["user"]["id"], 0);
    EXPECT_EQ(data["user"]["google_uid"], nullptr);
    EXPECT_EQ(data["gambar"], nlohmann::json::array());
    EXPECT_EQ(data["price"], nlohmann::json::array());
    // Order is checked in the raw text since a default nlohmann::json object sorts its members.
    // Both searches must give the same position: the first updated_at has to be the row's own,
    // with user right after it. An embed placed earlier, or a member in between, would make them
    // differ.
    EXPECT_EQ(read.raw.find("\"updated_at\":null,\"user\":{"), read.raw.find("\"updated_at\""))
        << "embeds follow the row's own members, user first";
    EXPECT_LT(read.raw.find("\"gambar\""), read.raw.find("\"price\""));

    // The answer shows the row as it now is.
    auto updated = call("PUT", "/api/v1/prop/" + id, R"({"title":"Pondok","owner_id":7})");
    ASSERT_EQ(updated.status, 200) << updated.raw;
    EXPECT_EQ(updated.body["data"]["title"], "Pondok");
    EXPECT_EQ(updated.body["data"]["owner_id"], 7);
    EXPECT_EQ(call("GET", "/api/v1/prop/" + id).body["data"]["title"], "Pondok");
    // Writing the title the row already holds is a success, not a failed update.
    EXPECT_EQ(call("PUT", "/api/v1/prop/" + id, R"({"title":"Pondok"})").status, 200);

    const std::string too_long(256, 'x');
    // The raw literal stops just after the opening quote of the value, so adding too_long and the
    // closing quote and brace gives one JSON object with a text of 256 characters. That body
    // parses and fails on storing, so its message is not Invalid format.
    struct Case {
        std::string method, path, body, content_type, message;
    } failures[] = {
        {"POST", "/api/v1/prop/", "{\"title\":", "application/json", "Invalid format"},
        {"POST", "/api/v1/prop/", "", "application/json", "Invalid format"},
        {"POST", "/api/v1/prop/", R"({"owner_id":"5"})", "application/json", "Invalid format"},
        {"POST", "/api/v1/prop/", "owner_id=abc", "application/x-www-form-urlencoded",
         "Invalid format"},
        {"POST", "/api/v1/prop/", R"({"title":")" + too_long + "\"}", "application/json",
         "Data gagal ditambahkan"},
        {"PUT", "/api/v1/prop/" + id, R"({"title":1})", "application/json", "Invalid format"},
        {"PUT", "/api/v1/prop/" + id, "{}", "application/json", "Data gagal diupdate"},
        {"PUT", "/api/v1/prop/" + id, R"({"title":"","owner_id":0})", "application/json",
         "Data gagal diupdate"},
        {"PUT", "/api/v1/prop/" + id, R"({"address":")" + too_long + "\"}", "application/json",
         "Data gagal diupdate"},
        {"PUT", "/api/v1/prop/424242", R"({"title":"x"})", "application/json",
         "Data tidak ditemukan"},
        {"GET", "/api/v1/prop/1.5", "", "application/json", "Invalid ID format"},
        {"GET", "/api/v1/prop/abc", "", "application/json", "Invalid ID format"},
        {"GET", "/api/v1/prop/0", "", "application/json", "Data tidak ditemukan"},
        {"DELETE", "/api/v1/prop/-1", "", "application/json", "Data tidak ditemukan"},
    };
    for (const auto& c : failures) {
        auto a = call(c.method, c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(message(a), c.message)
            << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(a.body["pagination"], nullptr);
        EXPECT_EQ(a.body["data"], nullptr);
    }
    // The refused updates must not have touched the row, and the total of 1 shows that no refused
    // create left one.
    auto after = call("GET", "/api/v1/prop/" + id).body["data"];
    EXPECT_EQ(after["title"], "Pondok");
    EXPECT_EQ(after["address"], "");
    EXPECT_EQ(call("GET", "/api/v1/prop/").body["pagination"]["total_data"], 1);

    // 255 characters fit, counted as characters rather than bytes.
    std::string widest;
    // One character of two bytes in UTF-8 per round, so the title has 255 characters and 510
    // bytes.
    for (int i = 0; i < 255; ++i) widest += "\xC3\xA9";
    EXPECT_EQ(call("PUT", "/api/v1/prop/" + id, R"({"title":")" + widest + "\"}").status, 200);

    // Delete answers the record and leaves the rooms, prices and images.
    std::int64_t pid = std::stoll(id);
    // One room, one price and one image belong to the property, so each total below must still be
    // 1 once it is gone.
    put_room(pid);
    put_price(pid, 0);
    put_image(pid, 0);
    auto removed = call("DELETE", "/api/v1/prop/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(message(removed), "Data berhasil dihapus");
    EXPECT_EQ(removed.body["data"]["id"], pid);
    EXPECT_EQ(message(call("DELETE", "/api/v1/prop/" + id)), "Data tidak ditemukan");
    EXPECT_EQ(call("GET", "/api/v1/rooms/").body["pagination"]["total_data"], 1);
    EXPECT_EQ(call("GET", "/api/v1/pricing/").body["pagination"]["total_data"], 1);
    EXPECT_EQ(call("GET", "/api/v1/gambars/").body["pagination"]["total_data"], 1);
}

TEST_P(Properties, FiltersCountWhatThePageShows) {
    struct Row {
        std::int64_t owner;
        std::string title, availability, rental_type;
    } rows[] = {
        {1, "Villa", "available", "monthly"}, {1, "Villa Indah", "available", "daily"},
        {2, "Villa", "booked", "monthly"},    {2, "Kos", "available", "monthly"},
        {3, "Vila", "research-x", "daily"},
    };
    // Stored directly and in table order, so the rows get ids 1 to 5 and the cases below can name
    // them.
    for (const auto& r : rows) {
        store::PropertiesTables p;
        p.owner_id = r.owner;
        p.title = r.title;
        p.availability = r.availability;
        p.rental_type = r.rental_type;
        put(p);
    }
    // Villa matches rows 3 and 1 but neither Villa Indah nor Vila. %2B002 decodes to +002 and
    // reads as the number 2, so it selects the same rows as 2. An empty availability filters
    // nothing.
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;  // newest first
        std::int64_t total;
    } cases[] = {
        {"", {5, 4, 3, 2, 1}, 5},
        {"search=Villa", {3, 1}, 2},  // exact titles, counted the same way
        {"owner_id=2", {4, 3}, 2},
        {"owner_id=%2B002", {4, 3}, 2},
        {"availability=available", {4, 2, 1}, 3},
        {"availability=research-x", {5}, 1},  // a value is no search
        {"rental_type=monthly&owner_id=1", {1}, 1},
        {"search=Villa&availability=booked", {3}, 1},
        {"availability=", {5, 4, 3, 2, 1}, 5},
    };
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/prop/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << a.raw;
        EXPECT_EQ(ids(a.body["data"]), c.ids) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], c.total) << c.query;
    }

    // The requested page is honoured and the links carry the filters.
    auto page = call("GET", "/api/v1/prop/?availability=available&limit=2&page=2");
    // The available rows are 4, 2 and 1; two to a page leaves 1 for page 2.
    EXPECT_EQ(ids(page.body["data"]), std::vector<std::int64_t>{1});
    EXPECT_EQ(page.body["pagination"]["prev_page_url"],
              "http://app/prop?page=1&limit=2&availability=available");

    // Nothing matches: data null, not [].
    auto none = call("GET", "/api/v1/prop/?owner_id=9");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body["data"], nullptr);
    EXPECT_EQ(none.body["pagination"]["total_data"], 0);

    // An owner id that is no integer is the list failure on every database.
    for (std::string value : {"abc", "1.5", "99999999999999999999", "1x", "%20"}) {
        expect_list_failure(call("GET", "/api/v1/prop/?owner_id=" + value), value);
    }
}

TEST_P(Properties, EmbedsOwnerImagesAndPricesPerRow) {
    auto alice = put_user("alice");
    auto gone = put_user("gone");
    // Sets deleted_at by hand, so the user row still exists and has to be left out when the owner
    // is embedded. ASSERT ends the test if this fails, as the checks on the deleted owner would
    // then mean nothing.
    ASSERT_TRUE(db->run({"UPDATE users SET deleted_at = ? WHERE id = ?",
                         {store::Value{now()}, store::Value{gone}}})
                    .ok());
    auto with_owner = put_property(alice);
    auto deleted_owner = put_property(gone);
    auto no_owner = put_property(0);
    auto room = put_room(with_owner);
    auto other_room = put_room(deleted_owner);
    auto own_image = put_image(with_owner, 0);
    // An image that belongs to a room still counts among the images of the property.
    auto room_image = put_image(with_owner, room);
    auto other_image = put_image(deleted_owner, other_room);
    auto own_price = put_price(with_owner, room);
    auto later_price = put_price(with_owner, 0, 4);
    auto other_price = put_price(deleted_owner, 0);

    auto list = call("GET", "/api/v1/prop/");
    ASSERT_EQ(list.status, 200) << list.raw;
    const auto& rows = list.body["data"];
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Rows come newest first, so rows[0] is no_owner and rows[2] is with_owner.
    ASSERT_EQ(ids(rows), (std::vector<std::int64_t>{no_owner, deleted_owner, with_owner}));
    EXPECT_EQ(rows[0]["user"]["id"], 0);
    EXPECT_EQ(rows[0]["gambar"], nlohmann::json::array());
    EXPECT_EQ(rows[1]["user"]["id"], 0);  // soft-deleted owners read as absent
    EXPECT_EQ(rows[1]["user"]["nama"], "");
    EXPECT_EQ(ids(rows[1]["gambar"]), std::vector<std::int64_t>{other_image});
    EXPECT_EQ(ids(rows[1]["price"]), std::vector<std::int64_t>{other_price});
    EXPECT_EQ(rows[2]["user"]["id"], alice);
    EXPECT_EQ(rows[2]["user"]["nama"], "alice");
    EXPECT_EQ(rows[2]["user"].count("password"), 0u);
    // Embedded records come in the order they were stored, the reverse of the list around them.
    EXPECT_EQ(ids(rows[2]["gambar"]), (std::vector<std::int64_t>{own_image, room_image}));
    EXPECT_EQ(ids(rows[2]["price"]), (std::vector<std::int64_t>{own_price, later_price}));

    // The read embeds the same records as the list.
    auto read = call("GET", "/api/v1/prop/" + std::to_string(with_owner));
    EXPECT_EQ(read.body["data"], rows[2]);
}

// The suite is repeated for each backend, so the ids, orders and length limits expected above have
// to hold on all of them.
INSTANTIATE_TEST_SUITE_P(Backends, Properties, ::testing::ValuesIn(kBackends), backend_name);
