// Date-times bound from request bodies: JSON and form texts in RFC 3339; an empty form field
// is the zero date-time, an absent field or JSON null stays null.
#include <gtest/gtest.h>

#include "api/binding.hpp"
#include "store/tables.hpp"

using namespace lw;
using store::RoomMoveTables;

namespace {

// Uses EXPECT_TRUE because ASSERT macros return without a value and so do not compile in a
// function that returns one.
http::Request request(std::string content_type, std::string body) {
    http::Request req;
    EXPECT_TRUE(req.set_target("/x"));
    req.headers.push_back({"Content-Type", std::move(content_type)});
    req.body = std::move(body);
    return req;
}

// The delimiter XB must match the boundary parameter in the form_data content type below, or the
// body would hold no part that can be found.
std::string multipart(std::string_view name, std::string_view value) {
    return "--XB\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n--XB--\r\n";
}

}  // namespace

TEST(BindTime, EmptyFormFieldIsTheZeroDateTimeAbsentIsNull) {
    const std::string url = "application/x-www-form-urlencoded";
    const std::string form_data = "multipart/form-data; boundary=XB";
    // 09:00 at +07:00 and 02:00Z are the same instant, so one expected value serves both the form
    // and the JSON case. In the url-encoded body the offset sign is written %2B, because a bare
    // '+' there decodes to a blank.
    const std::optional<Instant> none,
        zero = kZeroTime,
        nine = std::chrono::sys_days{std::chrono::year{2024} / 6 / 10} + std::chrono::hours{2};
    struct Case {
        std::string name, content_type, body;
        std::optional<Instant> expected;
    } cases[] = {
        {"url-encoded empty", url, "move_date=&reason=x", zero},
        {"url-encoded absent", url, "reason=x", none},
        {"url-encoded RFC 3339", url, "move_date=2024-06-10T09:00:00%2B07:00", nine},
        {"multipart empty", form_data, multipart("move_date", ""), zero},
        {"multipart absent", form_data, multipart("reason", "x"), none},
        {"JSON null", "application/json", R"({"move_date":null})", none},
        {"JSON absent", "application/json", R"({"reason":"x"})", none},
        {"JSON RFC 3339", "application/json", R"({"move_date":"2024-06-10T02:00:00Z"})", nine},
    };
    for (const auto& c : cases) {
        // A fresh row for each case keeps a date bound earlier from hiding an absent field.
        RoomMoveTables move;
        Status bound = api::bind_request(move, request(c.content_type, c.body));
        ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error();
        EXPECT_EQ(move.move_date, c.expected) << c.name;
    }
    // An empty string is refused in JSON although an empty form field is accepted. The '+' in the
    // url-encoded text decodes to a blank, so that case lacks both the 'T' and the zone.
    for (const auto& [content_type, body] : std::vector<std::pair<std::string, std::string>>{
             {"application/json", R"({"move_date":""})"},
             {"application/json", R"({"move_date":"2024-06-10 09:00:00"})"},
             {url, "move_date=2024-06-10+09:00:00"},
             {form_data, multipart("move_date", "yesterday")},
         }) {
        RoomMoveTables move;
        Status bound = api::bind_request(move, request(content_type, body));
        ASSERT_FALSE(bound.ok()) << body;
        // The error has to name the field, so that the sender can tell which value was refused.
        EXPECT_NE(bound.error().find("move_date"), std::string::npos) << bound.error();
    }
}
