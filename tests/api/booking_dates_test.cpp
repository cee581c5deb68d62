// Booking dates on each backend: the same request text stores the same UTC instant on create
// and on update, and the answer equals a later read. PostgreSQL's connection zone is
// Asia/Jakarta, which was +09 in 1943 and LMT +07:07:12 in year 1.
#include "catalog_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// One resource's date: where it lives and which body creates a row of it.
struct DatedResource {
    std::string name, path, field;
    nlohmann::json base;  // a create body without the date
    bool creates_from_request_text;
};

}  // namespace

class BookingDates : public CatalogTest {
  protected:
    void SetUp() override {
        CatalogTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The order detail fails without its property and room.
        property = put_property(1);
        room = put_room(property);
    }

    std::vector<DatedResource> resources() const {
        return {
            {"order",
             "/api/v1/orders/",
             "start_date",
             {{"property_id", property}, {"room_id", room}, {"status", "new"}},
             true},
            {"payment",
             "/api/v1/payments/",
             "payment_date",
             {{"order_id", 1}, {"amount", 5}, {"status", "new"}},
             true},
            {"room move",
             "/api/v1/room_moves/",
             "move_date",
             {{"order_id", 1}, {"reason", "noise"}},
             false},
        };
    }

    // The value the resource's detail shows for `field`.
    nlohmann::json read_back(const DatedResource& r, const std::string& id) {
        auto read = call("GET", r.path + id);
        EXPECT_EQ(read.status, 200) << read.raw;
        return read.body["data"][r.field];
    }

    bool on_mysql() const { return GetParam() == "mysql"; }

    std::int64_t property = 0, room = 0;
};

TEST_P(BookingDates, TextsStoreTheSameInstantOnCreateAndUpdate) {
    struct Case {
        std::string text, rfc3339, expected;
    } cases[] = {
        {"2024-06-10 9:05:00", "2024-06-10T09:05:00Z", "2024-06-10T09:05:00Z"},
        // The next day in Jakarta.
        {"2024-06-10 23:30:00", "2024-06-11T06:30:00+07:00", "2024-06-10T23:30:00Z"},
        {"1943-06-01 00:00:00", "1943-06-01T00:00:00Z", "1943-06-01T00:00:00Z"},
        {"9999-12-31 23:59:59", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"0001-01-01 00:00:00", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        // MySQL keeps milliseconds, the others microseconds.
        {"2024-06-10 09:05:00.123456789", "2024-06-10T09:05:00.123456789Z",
         on_mysql() ? "2024-06-10T09:05:00.123Z" : "2024-06-10T09:05:00.123456Z"},
    };
    for (const auto& r : resources()) {
        for (const auto& c : cases) {
            const std::string label = r.name + " " + c.text;
            // Room moves create from RFC 3339 through the binder.
            nlohmann::json body = r.base;
            body[r.field] = r.creates_from_request_text ? c.text : c.rfc3339;
            auto created = call("POST", r.path, body.dump());
            ASSERT_EQ(created.status, 200) << label << created.raw;
            EXPECT_EQ(created.body["data"][r.field], c.expected) << label;
            std::string id = id_text(created);
            EXPECT_EQ(read_back(r, id), c.expected) << label;

            // Update a row created without the date.
            auto plain = call("POST", r.path, r.base.dump());
            ASSERT_EQ(plain.status, 200) << label << plain.raw;
            std::string other = id_text(plain);
            auto updated = call("PUT", r.path + other, nlohmann::json{{r.field, c.text}}.dump());
            ASSERT_EQ(updated.status, 200) << label << updated.raw;
            EXPECT_EQ(updated.body["data"][r.field], c.expected) << label;
            EXPECT_EQ(read_back(r, other), c.expected) << label;
        }
    }
}

// Orders and payments read only the request date format; each answers the reader's text,
// orders' update with the field's prefix. Nothing is stored.
TEST_P(BookingDates, RefusedTextsStoreNothing) {
    const std::string bad_texts[] = {"2024-06-10T09:05:00", "2024-02-30 10:00:00",
                                     "2024-06-10 09:05",    "2024-06-10 09:05:00Z",
                                     "2024-06-10 25:00:00", "10-06-2024 09:05:00"};
    auto order = call("POST", "/api/v1/orders/",
                      nlohmann::json{{"property_id", property}, {"room_id", room}}.dump());
    auto payment = call("POST", "/api/v1/payments/", R"({"amount":5})");
    ASSERT_EQ(order.status, 200) << order.raw;
    ASSERT_EQ(payment.status, 200) << payment.raw;
    struct Target {
        std::string path, field, id, update_prefix;
    } targets[] = {
        {"/api/v1/orders/", "start_date", id_text(order), "Invalid Start_Date format: "},
        {"/api/v1/orders/", "end_date", id_text(order), "Invalid End_Date format: "},
        {"/api/v1/payments/", "payment_date", id_text(payment), ""},
    };
    for (const auto& t : targets) {
        for (const auto& text : bad_texts) {
            const std::string label = t.path + " " + t.field + " " + text;
            auto reader = parse_request_date(text);
            ASSERT_FALSE(reader) << text;
            auto body = nlohmann::json{{t.field, text}, {"status", "changed"}}.dump();
            auto created = call("POST", t.path, body);
            EXPECT_EQ(created.status, 400) << label;
            EXPECT_EQ(message(created), reader.error()) << label;
            auto updated = call("PUT", t.path + t.id, body);
            EXPECT_EQ(updated.status, 400) << label;
            EXPECT_EQ(message(updated), t.update_prefix + reader.error()) << label;
            EXPECT_EQ(call("GET", t.path + t.id).body["data"]["status"], "") << label;
        }
        EXPECT_EQ(call("GET", t.path).body["pagination"]["total_data"], 1) << t.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, BookingDates, ::testing::ValuesIn(kBackends), backend_name);
