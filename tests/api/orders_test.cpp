// Orders over HTTP on each backend: the five operations, filters, the names of the list, the
// records of the detail, and what a list costs in statements.
#include "booking_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Puts orders and the records they point to into the database, then checks what the HTTP answers
// make of them. The list and the detail treat missing and soft-deleted records differently, and
// the tests pin down both. Expected ids rely on a fresh table numbering its rows from 1 in the
// order of insertion. soft_delete_user writes deleted_at straight to the table and hands back the
// id, so it can wrap put_user in one expression. OrderStatements turns debug mode on and compares
// how many statements the requests cost.
class Orders : public BookingTest {
  protected:
    std::int64_t soft_delete_user(std::int64_t id) {
        auto gone = db->run({"UPDATE users SET deleted_at = ? WHERE id = ?",
                             {store::Value{now()}, store::Value{id}}});
        // EXPECT and not ASSERT, as a fatal GoogleTest assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(gone.ok());
        return id;
    }
};

TEST_P(Orders, FiveOperations) {
    // The detail needs the property and the room.
    auto user = put_user("Ani");
    auto property = put_property(user);
    auto room = put_room(property);
    // The amounts end in .5 and .25, which binary floating point holds exactly, so they can be
    // compared for equality. The update also points the order to a second room of the same
    // property.
    check_crud({.path = "/api/v1/orders/",
                .made = {{"user_nama", "Ani"},
                         {"user_email", "ani@example.test"},
                         {"user_id", user},
                         {"property_id", property},
                         {"tenant_id", put_user("Tina")},
                         {"room_id", room},
                         {"hrg_value", 1500000.5},
                         {"hrg_type", "monthly"},
                         {"status", "new"}},
                .changed = {{"status", "paid"},
                            {"hrg_value", 1750000.25},
                            {"room_id", put_room(property, "102")}},
                .kept = "hrg_type",
                .delete_answers_row = false});
}

TEST_P(Orders, ListsFilterAndPage) {
    // The rows get the ids 1 to 5 in this order, which the cases below rely on. Rows 1 and 5 are
    // alike, so a filter that fits one has to return both.
    const Order rows[] = {
        {.user = 1, .property = 2, .status = "paid", .hrg_value = 100},
        {.user = 1, .property = 3, .status = "new", .hrg_value = 250.5},
        {.user = 2, .property = 2, .tenant = 4, .status = "paid", .hrg_value = 100},
        {.user = 1, .property = 2, .room = 7, .status = "a:b", .hrg_value = 100},
        {.user = 1, .property = 2, .status = "paid", .hrg_value = 100},
    };
    for (const auto& r : rows) put_order(r);
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;  // newest first
    } cases[] = {
        {"", {5, 4, 3, 2, 1}},
        {"user_id=1&status=paid", {5, 1}},
        {"user_id=1&property_id=2&status=paid", {5, 1}},
        {"tenant_id=4", {3}},
        {"room_id=7", {4}},
        {"status=a:b", {4}},  // the value taken whole
        {"status=user_id", {}},
        {"hrg_value=250.5", {2}},
        {"hrg_value=%2B250.5", {2}},  // a number may carry its sign, as an integer may
        {"hrg_value=-250.5", {}},
        {"hrg_value=100&user_id=2", {3}},
        {"user_id=%2B01&status=new", {2}},
    };
    // Filters combine with AND: user_id=1&status=paid leaves 5 and 1, since row 3 is paid but of
    // user 2, and row 4 is of user 1 but has the status a:b. %2B is an escaped plus, because a
    // bare one in a query reads as a space; %2B01 therefore means user 1.
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/orders/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << a.raw;
        EXPECT_EQ(ids(a.body["data"]), c.ids) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], c.ids.size()) << c.query;
    }
    EXPECT_EQ(call("GET", "/api/v1/orders/?user_id=9").body["data"], nlohmann::json::array());

    auto page = call("GET", "/api/v1/orders/?status=paid&user_id=1&limit=2&page=2");
    ASSERT_EQ(page.status, 200) << page.raw;
    // Two orders match and the first page of two takes both, so a page past the end is an empty
    // list and no failure.
    EXPECT_EQ(ids(page.body["data"]), std::vector<std::int64_t>{});
    page = call("GET", "/api/v1/orders/?property_id=2&limit=2&page=2");
    // Orders 5, 4, 3 and 1 match; page 1 takes 5 and 4.
    EXPECT_EQ(ids(page.body["data"]), (std::vector<std::int64_t>{3, 1}));
    // Links carry the filters in the declared order, whatever the query's order.
    page = call("GET", "/api/v1/orders/?status=paid&property_id=2&limit=1&page=2");
    EXPECT_EQ(page.body["pagination"]["prev_page_url"],
              "http://app/orders?page=1&limit=1&property_id=2&status=paid");

    // Decoded, %2B-1 is +-1 and %2B%2B1 is ++1: one sign is allowed, not two. The last value has
    // 20 digits and overflows a signed 64-bit integer, which ends near 9.2e18.
    for (std::string bad :
         {"user_id=abc", "hrg_value=x", "hrg_value=nan", "hrg_value=%2B-1", "hrg_value=%2B%2B1",
          "hrg_value=%2B", "room_id=1.5", "tenant_id=99999999999999999999"}) {
        expect_list_failure(call("GET", "/api/v1/orders/?" + bad), bad);
    }
}

TEST_P(Orders, ListNamesAndDetailRecords) {
    auto ani = put_user("Ani");
    auto budi = soft_delete_user(put_user("Budi"));
    auto property = put_property(ani, "Villa Indah");
    auto room = put_room(property, "12B");
    auto full = put_order({.user = ani, .property = property, .room = room, .tenant = budi});
    // No user 4242 exists, so the list falls back to the user_nama stored with the order, while
    // the tenant's name comes out empty.
    auto no_user = put_order({.user = 4242, .property = property, .room = room, .tenant = 4242});
    auto deleted_user = put_order({.user = budi, .property = property, .room = room});
    auto no_room = put_order({.user = ani, .property = property, .room = 4242});
    auto no_property = put_order({.user = ani, .property = 0, .room = room});

    auto list = call("GET", "/api/v1/orders/");
    ASSERT_EQ(list.status, 200) << list.raw;
    std::map<std::int64_t, nlohmann::json> by_id;
    for (const auto& row : list.body["data"]) by_id[row["id"].get<std::int64_t>()] = row;
    ASSERT_EQ(by_id.size(), 5u);

    // The order's own keys, then the four names; `user_nama` once.
    std::string written = list.raw.substr(list.raw.find("\"data\""));
    // The order is checked on the raw text because nlohmann::json sorts the keys of an object when
    // it parses.
    EXPECT_LT(written.find("\"updated_at\""), written.find("\"user_nama\"")) << written;
    EXPECT_LT(written.find("\"user_nama\""), written.find("\"property_title\""));
    EXPECT_LT(written.find("\"room_number\""), written.find("\"tenant_nama\""));

    struct Names {
        std::int64_t order;
        std::string user, property, room, tenant;
    } names[] = {
        {full, "Ani", "Villa Indah", "12B", "Budi"},
        {no_user, "own name", "Villa Indah", "12B", ""},
        {deleted_user, "Budi", "Villa Indah", "12B", ""},
        {no_room, "Ani", "Villa Indah", "", ""},
        {no_property, "Ani", "", "12B", ""},
    };
    for (const auto& n : names) {
        const auto& row = by_id[n.order];
        EXPECT_EQ(row["user_nama"], n.user) << n.order;
        EXPECT_EQ(row["property_title"], n.property) << n.order;
        EXPECT_EQ(row["room_number"], n.room) << n.order;
        EXPECT_EQ(row["tenant_nama"], n.tenant) << n.order;
        EXPECT_EQ(row.size(), 17u) << row;
    }

    auto detail = call("GET", "/api/v1/orders/" + std::to_string(full));
    ASSERT_EQ(detail.status, 200) << detail.raw;
    const auto& view = detail.body["data"];
    EXPECT_EQ(view["user_nama"], "own name");  // the order's own value
    EXPECT_EQ(view["user"]["nama"], "Ani");
    EXPECT_EQ(view["property"]["title"], "Villa Indah");
    EXPECT_EQ(view["room"]["room_number"], "12B");
    // The list above still names the deleted Budi as tenant; the detail leaves deleted users out.
    EXPECT_EQ(view["tenant"]["id"], 0);  // deleted: the empty record
    EXPECT_EQ(view["tenant"]["nama"], "");
    EXPECT_FALSE(view.contains("property_title"));
    EXPECT_EQ(
        call("GET", "/api/v1/orders/" + std::to_string(deleted_user)).body["data"]["user"]["id"],
        0);
    EXPECT_EQ(call("GET", "/api/v1/orders/" + std::to_string(no_user)).body["data"]["user"]["id"],
              0);

    // A missing user gives an empty record, but without its property or room the whole detail is
    // answered as not found.
    for (auto missing : {no_room, no_property}) {
        auto a = call("GET", "/api/v1/orders/" + std::to_string(missing));
        EXPECT_EQ(a.status, 400) << missing;
        EXPECT_EQ(message(a), "Data tidak ditemukan") << missing;
        EXPECT_EQ(a.body["data"], nullptr);
    }

    // A failed name or record statement: the list failure, and the read's failure.
    ASSERT_TRUE(db->run({"ALTER TABLE rooms RENAME TO rooms_away", {}}).ok());
    expect_list_failure(call("GET", "/api/v1/orders/"), "orders without rooms");
    EXPECT_EQ(message(call("GET", "/api/v1/orders/" + std::to_string(full))),
              "Gagal mengambil data");
    ASSERT_TRUE(db->run({"ALTER TABLE rooms_away RENAME TO rooms", {}}).ok());
}

class OrderStatements : public BookingTest {
  protected:
    Env extra_env() const override { return {{"DB_DEBUG_MODE", "true"}}; }
};

TEST_P(OrderStatements, AListCostsTheSameWhateverThePageSize) {
    // Each order has its own user, tenant, property and room, so a look-up per row could not hide
    // behind shared records: at 50 rows it would cost 200 statements where 4 are expected.
    for (int i = 0; i < 50; ++i) {
        auto user = put_user("user" + std::to_string(i));
        auto tenant = put_user("tenant" + std::to_string(i));
        auto property = put_property(user, "p" + std::to_string(i));
        put_order(
            {.user = user, .property = property, .room = put_room(property), .tenant = tenant});
    }
    auto small = statements("/api/v1/orders/?limit=2");
    EXPECT_EQ(statements("/api/v1/orders/?limit=50"), small);
    EXPECT_EQ(small, 1u + 2u + 4u);  // the login record, count and page, one per name
    EXPECT_EQ(statements("/api/v1/orders/1"), 1u + 1u + 4u);
    // An empty page has no ids to look names up by, so the four name statements fall away.
    EXPECT_EQ(statements("/api/v1/orders/?user_id=999999"), 1u + 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Orders, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, OrderStatements, ::testing::ValuesIn(kBackends), backend_name);
