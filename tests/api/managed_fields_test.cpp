// The key and the time stamps belong to the database and the service: a body that sends them
// is neither refused nor obeyed, on create and on update, whatever its form.
#include "api_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Sends seven resources through create, update and read on each backend, once with JSON bodies and
// once with forms. Each body holds a resource's own writable fields plus the same managed values,
// so the answers can be checked against one id and one date. The id that the create answers with
// builds the path for the update and the read, so the calls of a pass depend on their order. A
// last read of the sent id shows that no row took it.
class ManagedFields : public ApiTest {};

namespace {

// The id lies far above what two inserts into a table reach, so a row bearing it can only have
// taken it from a body.
const nlohmann::json kManaged = {
    {"id", 4242}, {"created_at", "2001-02-03T04:05:06Z"}, {"updated_at", "2001-02-03T04:05:06Z"}};
// The values of kManaged again, percent-encoded: 04%3A05%3A06Z decodes to 04:05:06Z. The two must
// change together, and with them the date in is_sent_stamp.
const std::string kManagedForm =
    "id=4242&created_at=2001-02-03T04%3A05%3A06Z&updated_at=2001-02-03T04%3A05%3A06Z";

// Whether `record` carries the stamp the body sent under `key` (a record may have none).
bool is_sent_stamp(const nlohmann::json& record, const std::string& key) {
    // A missing key and a null both count as not sent. Comparing the date alone still catches the
    // sent stamp if its time comes back in another notation.
    auto value = record.find(key);
    return value != record.end() && value->is_string() &&
           value->get<std::string>().starts_with("2001-02-03");
}

}  // namespace

TEST_P(ManagedFields, KeyAndTimeStampsInABodyAreIgnored) {
    ASSERT_EQ(call("POST", "/api/v1/roles/", R"({"nama":"Admin"})").status, 200);  // role 1
    struct Case {
        std::string path;       // the resource, ending in "/"
        nlohmann::json create;  // a writable field or two
        std::string key;        // the field the update changes
        nlohmann::json value;
    } cases[] = {
        {"/api/v1/role_utama/", {{"nama", "Pemilik"}}, "nama", "Penyewa"},
        {"/api/v1/prop/", {{"title", "Villa"}, {"owner_id", 1}}, "title", "Villa 2"},
        {"/api/v1/rooms/", {{"room_number", "12B"}}, "room_number", "12C"},
        {"/api/v1/pricing/", {{"price_type", "daily"}}, "price_type", "monthly"},
        {"/api/v1/complain/", {{"description", "noisy"}}, "description", "quiet"},
        {"/api/v1/room_services/", {{"service_type", "laundry"}}, "service_type", "cleaning"},
        {"/api/v1/akses_level/", {{"user_id", 1}, {"role_id", 1}}, "tipe_akses", 2},
    };
    for (const auto& c : cases) {
        // The form pass creates a second row from the same fields while the first is still stored,
        // so a new case must allow that.
        for (bool form : {false, true}) {
            std::string label = c.path + (form ? " form" : " JSON");
            nlohmann::json body = c.create;
            body.update(kManaged);
            std::string sent = body.dump(), type = "application/json";
            if (form) {
                sent = kManagedForm;
                // A string goes in as it is, since dump would put quotes around it; owner_id 1
                // becomes &owner_id=1. Nothing is escaped, so values holding & or % do not fit
                // here.
                for (const auto& [key, value] : c.create.items())
                    sent += "&" + key + "=" +
                            (value.is_string() ? value.get<std::string>() : value.dump());
                type = "application/x-www-form-urlencoded";
            }
            auto created = call("POST", c.path, sent, type);
            ASSERT_EQ(created.status, 200) << label << " " << created.raw;
            const auto& row = created.body["data"];
            EXPECT_NE(row["id"], 4242) << label;
            EXPECT_FALSE(is_sent_stamp(row, "created_at")) << label;
            EXPECT_FALSE(is_sent_stamp(row, "updated_at")) << label;
            const std::string path = c.path + row["id"].dump();

            nlohmann::json change = {{c.key, c.value}};
            change.update(kManaged);
            sent = change.dump();
            if (form) {
                sent = kManagedForm + "&" + c.key + "=" +
                       (c.value.is_string() ? c.value.get<std::string>() : c.value.dump());
            }
            auto updated = call("PUT", path, sent, type);
            ASSERT_EQ(updated.status, 200) << label << " " << updated.raw;
            // The id sent must neither move the row to a new key nor steer the update to another
            // row.
            EXPECT_EQ(updated.body["data"]["id"], row["id"]) << label;
            EXPECT_EQ(updated.body["data"][c.key], c.value) << label;

            auto read = call("GET", path);
            ASSERT_EQ(read.status, 200) << label << " " << read.raw;
            EXPECT_EQ(read.body["data"][c.key], c.value) << label;
            EXPECT_FALSE(is_sent_stamp(read.body["data"], "created_at")) << label;
            EXPECT_FALSE(is_sent_stamp(read.body["data"], "updated_at")) << label;
            EXPECT_EQ(message(call("GET", c.path + "4242")), "Data tidak ditemukan") << label;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ManagedFields, ::testing::ValuesIn(kBackends), backend_name);
