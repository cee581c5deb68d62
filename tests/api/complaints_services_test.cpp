// Complaints and room services over HTTP on each backend, and a delete whose transaction fails.
#include "booking/complaints.hpp"
#include "booking_fixture.hpp"
#include "doubles/running_server.hpp"
#include "http/router.hpp"

using namespace lw;
using namespace lw::test;

// Tests of two resources, complaints and room services, run once for each backend in kBackends.
// The fixture adds nothing to BookingTest: call() goes through the running service over HTTP,
// while put() writes rows straight to the store so that a test can start from known data. Only the
// last test builds its own router and server, because it needs a delete hook that throws.
class ComplaintsServices : public BookingTest {};

TEST_P(ComplaintsServices, FiveOperations) {
    // The field named by .kept is sent in .made and left out of .changed, so the update under test
    // is a partial one.
    check_crud({.path = "/api/v1/complain/",
                .made = {{"owner_id", 4},
                         {"user_id", 5},
                         {"tenant_id", 6},
                         {"property_id", 7},
                         {"room_id", 8},
                         {"description", "leaking tap"},
                         {"status", "open"}},
                .changed = {{"status", "closed"}, {"room_id", 9}},
                .kept = "description",
                .delete_answers_row = true});
    // Quantity 2 at price 50000 would come to 100000, so sending total_price 0 shows that the
    // service does not work the total out itself.
    check_crud({.path = "/api/v1/room_services/",
                .made = {{"order_id", 3},
                         {"room_id", 4},
                         {"service_type", "laundry"},
                         {"quantity", 2},
                         {"price", 50000},
                         {"total_price", 0},  // stored as sent
                         {"status", "booked"}},
                .changed = {{"quantity", 3}, {"status", "done"}},
                .kept = "service_type",
                .delete_answers_row = true});
}

// Covers a time that does not parse, a string where a number belongs, a word in a numeric form
// field, and an empty JSON body.
TEST_P(ComplaintsServices, CreatesRefuseWhatTheBinderRefuses) {
    struct Case {
        std::string path, body, content_type;
    } cases[] = {
        {"/api/v1/complain/", R"({"created_at":"yesterday"})", "application/json"},
        {"/api/v1/complain/", R"({"owner_id":"4"})", "application/json"},
        {"/api/v1/room_services/", "quantity=two", "application/x-www-form-urlencoded"},
        {"/api/v1/room_services/", "", "application/json"},
    };
    for (const auto& c : cases) {
        auto a = call("POST", c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
        EXPECT_EQ(a.body["data"], nullptr);
    }
    // Both lists must still be empty after all four refusals, so a 400 also means that no row was
    // inserted.
    EXPECT_EQ(call("GET", "/api/v1/complain/").body["pagination"]["total_data"], 0);
    EXPECT_EQ(call("GET", "/api/v1/room_services/").body["pagination"]["total_data"], 0);
}

TEST_P(ComplaintsServices, ListsFilterBySearchAndPage) {
    // Each pass adds one row to both tables with the same number in owner_id and order_id, so one
    // table of cases fits both paths. Row 3 is the only one with the value 2, which is why
    // search=1 expects ids 4, 2, 1.
    for (std::int64_t owner : {1, 1, 2, 1}) {
        store::ComplaintsTables c;
        c.owner_id = owner;
        put(c);
        store::RoomServiceTables s;
        s.order_id = owner;
        put(s);
    }
    // %2B001 arrives as +001 and is read as the number 1. With limit=2 the matches 4, 2, 1 split
    // into 4, 2 and then 1, so page 2 holds only id 1 while the total stays 3.
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;  // newest first
        std::int64_t total;
    } cases[] = {
        {"", {4, 3, 2, 1}, 4}, {"search=1", {4, 2, 1}, 3},          {"search=%2B001", {4, 2, 1}, 3},
        {"search=9", {}, 0},   {"search=1&limit=2&page=2", {1}, 3},  // a search keeps the page
                                                                     // asked for
    };
    for (std::string path : {"/api/v1/complain/", "/api/v1/room_services/"}) {
        for (const auto& c : cases) {
            auto a = call("GET", path + "?" + c.query);
            ASSERT_EQ(a.status, 200) << path << c.query << a.raw;
            EXPECT_EQ(ids(a.body["data"]), c.ids) << path << c.query;
            EXPECT_EQ(a.body["pagination"]["total_data"], c.total) << path << c.query;
        }
        // None of these is a whole number, and each must fail the list instead of matching nothing
        // or being cut down to 1.
        for (std::string bad : {"search=abc", "search=1.5", "search=1:2"}) {
            expect_list_failure(call("GET", path + "?" + bad), path + bad);
        }
    }
    // The link to the previous page must carry the search along, or following it would leave the
    // filtered list.
    auto page = call("GET", "/api/v1/complain/?search=1&limit=2&page=2");
    EXPECT_EQ(page.body["pagination"]["prev_page_url"],
              "http://app/complain?page=1&limit=2&search=1");
}

// A fault after the delete statement, inside its transaction, rolls the delete back.
TEST_P(ComplaintsServices, FaultInTheDeleteTransactionKeepsTheRow) {
    store::ComplaintsTables row;
    row.description = "kept";
    auto id = put(row);
    // The handlers are built here, not taken from the service, so that on_delete can be replaced.
    // kWrapped is what puts the hook and the delete in one transaction.
    auto handlers = api::make_handlers(api::Resource<store::ComplaintsTables>{
        .module = "complain",
        .filters = {},
        .delete_transaction = api::DeleteTransaction::kWrapped,
        .on_delete = [](store::Transaction&, const store::ComplaintsTables&) -> Status {
            // The exception leaves the hook without a Status, so the handler has to turn it into
            // the 400 answer checked below.
            throw std::runtime_error("fault after the delete");
        },
    });
    http::Router router;
    router.add("DELETE", "/complain/:id", {handlers.remove}, "DeleteComplainById");
    doubles::RunningServer server(router);
    auto reply = request(server.port(), "DELETE", "/complain/" + std::to_string(id), {}, "");
    EXPECT_EQ(reply.status, 400);
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["meta"]["message"], "Transaction failed");
    EXPECT_EQ(body["data"], nullptr);
    // Reads the row through the store instead of the reply, since the reply alone cannot show that
    // the delete was undone.
    auto kept = api::get_by_id<store::ComplaintsTables>(id);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->description, "kept");
}

INSTANTIATE_TEST_SUITE_P(Backends, ComplaintsServices, ::testing::ValuesIn(kBackends),
                         backend_name);
