/*
 * Feeds hand-built requests to api::bind_request and checks which fields of the target struct get
 * filled. The Content-Type header selects how the body is read: JSON, URL-encoded form or
 * multipart. The three forms differ in how keys match and whether the query counts, so each has
 * its own tests, with refused input checked by a part of the error message.
 */
#include <gtest/gtest.h>

#include "accounts/roles.hpp"
#include "api/binding.hpp"

using namespace lw;
using lw::accounts::RolesInput;
using lw::store::OrdersTables;
using lw::store::RolesTables;

namespace {

// The charset parameter makes each JSON test also check that the media type is recognised with
// parameters after it. EXPECT is used because the ASSERT macros cannot return from a function that
// has a result.
http::Request json_request(std::string body) {
    http::Request req;
    EXPECT_TRUE(req.set_target("/x"));
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    req.body = std::move(body);
    return req;
}

// A non-empty query is appended to the target, so one request can carry fields in both places.
http::Request form_request(std::string body, std::string query = "") {
    http::Request req;
    EXPECT_TRUE(req.set_target("/x" + (query.empty() ? "" : "?" + query)));
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = std::move(body);
    return req;
}

}  // namespace

TEST(BindJson, FieldsAbsentFalseAndUnknown) {
    RolesTables role;
    ASSERT_TRUE(
        api::bind_request(role, json_request(R"({"id":99,"nama":"Admin","unknown":[1]})")).ok());
    EXPECT_EQ(role.id, 99);  // bound; creates ignore it
    EXPECT_EQ(role.nama, "Admin");
    // An absent key leaves the optional without a value, which differs from an explicit false, as
    // the next binding shows.
    EXPECT_FALSE(role.aktif.has_value());

    RolesInput input;
    ASSERT_TRUE(
        api::bind_request(input, json_request(R"({"aktif":false,"NAMA":"x","ket":null})")).ok());
    EXPECT_EQ(input.aktif, std::optional<bool>(false));
    EXPECT_EQ(input.nama, "x");  // keys match without regard to case
    // A JSON null is accepted for a text field and leaves it empty.
    EXPECT_EQ(input.ket, "");
}

TEST(BindJson, Errors) {
    struct Case {
        std::string body, error_part;
    } cases[] = {
        {"", "EOF"},
        {"{\"nama\":", "parse error"},
        {"[1,2]", "expected a JSON object"},
        {R"({"nama":5})", "\"nama\": expected text, got a number"},
        {R"({"aktif":"yes"})", "\"aktif\": expected a boolean, got text"},
        {R"({"id":1.5})", "\"id\": expected an integer"},
        {R"({"id":"7"})", "\"id\": expected an integer, got text"},
    };
    for (const auto& c : cases) {
        // A new target for each case keeps fields bound by an earlier one out of the result.
        RolesTables role;
        auto s = api::bind_request(role, json_request(c.body));
        ASSERT_FALSE(s.ok()) << c.body;
        EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.body << " -> " << s.error();
    }
}

TEST(BindJson, NumbersAndDates) {
    OrdersTables order;
    auto s = api::bind_request(
        order,
        json_request(
            R"({"hrg_value":1500000,"user_id":7,"start_date":"2026-12-15T10:00:00+07:00","end_date":null})"));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_DOUBLE_EQ(order.hrg_value, 1500000);
    EXPECT_EQ(order.user_id, 7);
    ASSERT_TRUE(order.start_date);
    // The offset is applied on reading: 10:00 at +07:00 is 03:00 in UTC.
    EXPECT_EQ(format_rfc3339(*order.start_date), "2026-12-15T03:00:00Z");
    EXPECT_FALSE(order.end_date);
    // A date with a space in place of the T and no zone offset is refused rather than guessed at.
    EXPECT_FALSE(
        api::bind_request(order, json_request(R"({"start_date":"2026-12-15 10:00:00"})")).ok());
}

// Form keys match by exact case, unlike JSON keys: the later "ket=ignored" does not replace the
// value of Ket. The names belong to the target type, as RolesTables below takes aktif in lower
// case.
TEST(BindForm, KeysConversionsAndQuery) {
    RolesInput input;
    // `ket` and `aktif` are read from the form fields Ket and Aktif.
    ASSERT_TRUE(
        api::bind_request(input, form_request("nama=Staff&Ket=catatan&Aktif=0&ket=ignored")).ok());
    EXPECT_EQ(input.nama, "Staff");
    EXPECT_EQ(input.ket, "catatan");
    EXPECT_EQ(input.aktif, std::optional<bool>(false));

    RolesTables role;
    // With an empty body the values come from the query alone.
    ASSERT_TRUE(api::bind_request(role, form_request("", "nama=FromQuery&aktif=true")).ok());
    EXPECT_EQ(role.nama, "FromQuery");
    EXPECT_EQ(role.aktif, std::optional<bool>(true));

    struct Case {
        std::string body, error_part;
    } bad[] = {
        {"id=abc", "\"abc\" for field \"id\": expected an integer"},
        {"aktif=yes", "expected a boolean"},
        {"id=1.5", "expected an integer"},
    };
    for (const auto& c : bad) {
        RolesTables r;
        auto s = api::bind_request(r, form_request(c.body));
        ASSERT_FALSE(s.ok()) << c.body;
        EXPECT_NE(s.error().find(c.error_part), std::string::npos) << s.error();
    }

    OrdersTables order;
    ASSERT_TRUE(api::bind_request(order, form_request("hrg_value=12.5&user_id=")).ok());
    EXPECT_DOUBLE_EQ(order.hrg_value, 12.5);
    // An empty value for an integer field binds as 0, whereas text such as "abc" is an error.
    EXPECT_EQ(order.user_id, 0);
}

TEST(BindMultipart, FormFields) {
    http::Request req;
    // The query offers a competing nama, and the value expected below is the one from the body.
    ASSERT_TRUE(req.set_target("/x?nama=query-is-not-read"));
    req.headers.push_back({"Content-Type", "multipart/form-data; boundary=b"});
    req.body = "--b\r\nContent-Disposition: form-data; name=\"nama\"\r\n\r\nGuest\r\n--b--\r\n";
    RolesTables role;
    ASSERT_TRUE(api::bind_request(role, req).ok());
    EXPECT_EQ(role.nama, "Guest");
    // The body stops inside the part's headers with no closing boundary, so binding reports
    // failure.
    req.body = "--b\r\nbroken";
    EXPECT_FALSE(api::bind_request(role, req).ok());
}
