// Room moves over HTTP on each backend: the create binds the table record (RFC 3339 dates,
// an empty form date the zero date-time), the update reads the request date format or
// RFC 3339 and refuses anything else only after the row read.
#include "catalog_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Follows one date field through create, update, read and delete, where the two writes accept
// different formats. Each accepted write is checked twice, in its own answer and in a fresh read
// of the row. Refused writes are checked by message and then by the state they leave: the row
// total after the creates, and an unchanged row after the updates. The update test carries one row
// through all its steps, so the last accepted date is what the later steps compare with.
class RoomMoves : public CatalogTest {
  protected:
    nlohmann::json read(const std::string& id) {
        return call("GET", "/api/v1/room_moves/" + id).body["data"];
    }
};

TEST_P(RoomMoves, CreateBindsTheDateAsTheBodyGivesIt) {
    const std::string url = "application/x-www-form-urlencoded";
    // The expected date is a JSON value so that one column can hold both text and null. A zone is
    // turned into UTC: 09:00 at +07:00 is stored as 02:00Z. In a form an empty date and an absent
    // one differ, the first giving year 1 and the second null.
    struct Case {
        std::string name, body, content_type;
        nlohmann::json move_date;
    } cases[] = {
        {"json with zone", R"({"order_id":1,"move_date":"2024-06-10T09:00:00+07:00"})",
         "application/json", "2024-06-10T02:00:00Z"},
        {"json null", R"({"order_id":1,"move_date":null})", "application/json", nullptr},
        {"json absent", R"({"order_id":1})", "application/json", nullptr},
        {"form empty", "order_id=1&move_date=", url, "0001-01-01T00:00:00Z"},
        {"form absent", "order_id=1", url, nullptr},
        {"form RFC 3339", "order_id=1&move_date=2024-06-10T02:00:00Z", url, "2024-06-10T02:00:00Z"},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/room_moves/", c.body, c.content_type);
        ASSERT_EQ(a.status, 200) << c.name << a.raw;
        EXPECT_EQ(a.body["data"]["move_date"], c.move_date) << c.name;
        EXPECT_EQ(read(id_text(a)), a.body["data"]) << c.name;
    }

    // The first row is a format the update accepts but the create does not. The messages are
    // fragments, mostly the name of the field at fault.
    struct Refused {
        std::string name, body, content_type, message;
    } refused[] = {
        {"request date format", R"({"move_date":"2024-06-10 09:00:00"})", "application/json",
         "\"move_date\""},
        {"created_at", R"({"created_at":"yesterday"})", "application/json", "\"created_at\""},
        {"form not a date", "move_date=not-a-date", url, "\"move_date\""},
        {"text order", "order_id=x", url, "invalid value \"x\""},
        {"wrong json type", R"({"order_id":"1"})", "application/json", "\"order_id\": expected"},
        {"empty json", "", "application/json", "EOF"},
    };
    for (const auto& c : refused) {
        auto a = call("POST", "/api/v1/room_moves/", c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << c.name << ": " << message(a);
    }
    // The total equals the number of accepted cases, so none of the refused creates stored a row.
    EXPECT_EQ(call("GET", "/api/v1/room_moves/").body["pagination"]["total_data"],
              std::size(cases));
}

TEST_P(RoomMoves, UpdateReadsTheDateAndRefusesAfterTheRowRead) {
    auto created =
        call("POST", "/api/v1/room_moves/",
             R"({"order_id":3,"old_room_id":1,"new_room_id":2,"reason":"noise","status":"new"})");
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id = id_text(created);

    // A date without a zone is taken as UTC, so 16:05 stays 16:05Z, while 16:05 at +07:00 becomes
    // 09:05Z. The hour may have a single digit.
    struct Case {
        std::string text, expected;
    } accepted[] = {
        {"2024-06-10 16:05:00", "2024-06-10T16:05:00Z"},
        {"2024-06-10T16:05:00+07:00", "2024-06-10T09:05:00Z"},
        {"2024-06-10T09:05:00Z", "2024-06-10T09:05:00Z"},
        {"2024-06-11 1:00:00", "2024-06-11T01:00:00Z"},
    };
    for (const auto& c : accepted) {
        auto a =
            call("PUT", "/api/v1/room_moves/" + id, nlohmann::json{{"move_date", c.text}}.dump());
        ASSERT_EQ(a.status, 200) << c.text << a.raw;
        EXPECT_EQ(a.body["data"]["move_date"], c.expected) << c.text;
        EXPECT_EQ(read(id)["move_date"], c.expected) << c.text;
        EXPECT_EQ(a.body["data"]["reason"], "noise") << c.text;
    }
    // Holds the row after the last accepted case, so the same-value update below has to repeat
    // that date, 2024-06-11 01:00:00.
    const nlohmann::json before = read(id);

    // Writing the values it already holds succeeds, on MySQL too.
    auto same = call("PUT", "/api/v1/room_moves/" + id,
                     R"({"order_id":3,"reason":"noise","move_date":"2024-06-11 01:00:00"})");
    EXPECT_EQ(same.status, 200) << same.raw;
    EXPECT_EQ(same.body["data"], before);

    // A bad date refuses the whole update, so the status sent beside it must not be stored either.
    // For row 4242 the bad date still gives the not-found message, which shows that the row is
    // read first. February 30 has the right shape but is no calendar day.
    struct Refused {
        std::string name, path, body, message;
    } refused[] = {
        {"not a date", "/api/v1/room_moves/" + id, R"({"move_date":"not-a-date","status":"x"})",
         "Data gagal diupdate"},
        {"bad calendar day", "/api/v1/room_moves/" + id, R"({"move_date":"2024-02-30 10:00:00"})",
         "Data gagal diupdate"},
        {"missing row with a bad date", "/api/v1/room_moves/4242", R"({"move_date":"not-a-date"})",
         "Data tidak ditemukan"},
        {"missing row", "/api/v1/room_moves/4242", R"({"status":"x"})", "Data tidak ditemukan"},
        {"id 0", "/api/v1/room_moves/0", R"({"status":"x"})", "Data tidak ditemukan"},
        {"text id", "/api/v1/room_moves/abc", R"({"status":"x"})", "Invalid ID format"},
        {"nothing set", "/api/v1/room_moves/" + id, "{}", "Data gagal diupdate"},
    };
    for (const auto& c : refused) {
        auto a = call("PUT", c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(message(a), c.message) << c.name;
    }
    // One comparison after the loop covers all the refusals, because a change made by an earlier
    // one would still show.
    EXPECT_EQ(read(id), before);

    // The delete answers the row as it was.
    auto removed = call("DELETE", "/api/v1/room_moves/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["data"], before);
    EXPECT_EQ(message(call("DELETE", "/api/v1/room_moves/" + id)), "Data tidak ditemukan");
}

INSTANTIATE_TEST_SUITE_P(Backends, RoomMoves, ::testing::ValuesIn(kBackends), backend_name);
