// Roles and main roles over HTTP on each backend.
#include "api_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Drives the roles and main-roles resources with real HTTP requests and checks the status, the
// envelope and the stored result together. Most tests write through the fixture's `call`, which
// passes the login guard, and then read the row or the list back. The guard and router tests send
// bare requests instead, so that they choose their own headers. Several tests compare ids and
// totals as plain numbers, which holds only because each starts with empty tables.
class Roles : public ApiTest {};

TEST_P(Roles, CreateReadUpdateDelete) {
    // The body offers id 99, but the service gives its own, so a client cannot pick a row's key.
    // The fields left out come back as "" and true.
    auto created = call("POST", "/api/v1/roles/", R"({"nama":"Admin","id":99})");
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(message(created), "Data berhasil ditambahkan");
    EXPECT_EQ(created.body["meta"]["is_paginated"], false);
    const auto& role = created.body["data"];
    EXPECT_NE(role["id"], 99);
    EXPECT_EQ(role["ket"], "");
    EXPECT_EQ(role["aktif"], true);
    std::string id = std::to_string(role["id"].get<long>());

    auto read = call("GET", "/api/v1/roles/" + id);
    // The raw text is compared because parsing would hide the key order. A single read says
    // is_paginated true with a null pagination, while the create above says false.
    EXPECT_EQ(
        read.raw,
        R"({"meta":{"code":200,"status":"Success","message":"Data berhasil diambil","is_paginated":true},"pagination":null,"data":{"id":)" +
            id + R"(,"nama":"Admin","ket":"","aktif":true}})");

    // Only the flag changes; the answer shows the row as it now is.
    auto updated = call("PUT", "/api/v1/roles/" + id, R"({"aktif":false})");
    ASSERT_EQ(updated.status, 200) << updated.raw;
    EXPECT_EQ(message(updated), "Data berhasil diupdate");
    EXPECT_EQ(updated.body["data"]["aktif"], false);
    EXPECT_EQ(updated.body["data"]["nama"], "Admin");
    EXPECT_EQ(call("GET", "/api/v1/roles/" + id).body["data"]["aktif"], false);

    // Writing the values already stored is still an update.
    EXPECT_EQ(call("PUT", "/api/v1/roles/" + id, R"({"nama":"Admin"})").status, 200);

    // The form spells the field Ket where JSON has ket, and both reach the same column; the plus
    // sign decodes to a space.
    auto form =
        call("PUT", "/api/v1/roles/" + id, "Ket=via+form", "application/x-www-form-urlencoded");
    EXPECT_EQ(form.body["data"]["ket"], "via form") << form.raw;

    // The id is parsed before an empty update is refused: abc with {} gives the format message,
    // not the update one. Twenty nines do not fit in 64 bits and are a format error, while 0 and
    // -4 parse and just match no row. An empty nama counts as not given, so it fails like {}. The
    // last row has no message of its own and checks the status alone.
    struct Case {
        std::string method, path, body;
        std::string message;
    } failures[] = {
        {"PUT", "/api/v1/roles/" + id, "{\"nama\":", "Invalid format"},
        {"PUT", "/api/v1/roles/" + id, "{}", "Data gagal diupdate"},
        {"PUT", "/api/v1/roles/" + id, R"({"nama":""})", "Data gagal diupdate"},
        {"PUT", "/api/v1/roles/abc", "{}", "Invalid ID format"},
        {"GET", "/api/v1/roles/99999999999999999999", "", "Invalid ID format"},
        {"GET", "/api/v1/roles/0", "", "Data tidak ditemukan"},
        {"GET", "/api/v1/roles/-4", "", "Data tidak ditemukan"},
        {"PUT", "/api/v1/roles/424242", R"({"nama":"x"})", "Data tidak ditemukan"},
        {"POST", "/api/v1/roles/", "{\"nama\":", ""},
    };
    for (const auto& c : failures) {
        auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(a.body["pagination"], nullptr);
        EXPECT_EQ(a.body["data"], nullptr);
        if (!c.message.empty()) {
            EXPECT_EQ(message(a), c.message) << c.path << " " << c.body;
        }
    }

    auto removed = call("DELETE", "/api/v1/roles/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(message(removed), "Data berhasil dihapus");
    EXPECT_EQ(removed.body["data"], nullptr);
    EXPECT_EQ(message(call("DELETE", "/api/v1/roles/" + id)), "Data tidak ditemukan");
}

TEST_P(Roles, MainRolesDifferWhereDeclared) {
    // An aktif of false in the create must be kept and not be taken for a field left out.
    auto created =
        call("POST", "/api/v1/role_utama/", R"({"nama":"Tamu","value":"guest","aktif":false})");
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(created.body["data"]["aktif"], false);
    std::string id = std::to_string(created.body["data"]["id"].get<long>());

    // Roles answer a malformed update with "Invalid format"; main roles must give some other text,
    // whose wording is left open here.
    auto malformed = call("PUT", "/api/v1/role_utama/" + id, "{\"nama\":");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_NE(message(malformed), "Invalid format");
    EXPECT_FALSE(message(malformed).empty());

    auto updated = call("PUT", "/api/v1/role_utama/" + id, R"({"aktif":true,"ket":"catatan"})");
    EXPECT_EQ(updated.body["data"]["value"], "guest");
    EXPECT_EQ(updated.body["data"]["ket"], "catatan");
    EXPECT_EQ(updated.body["data"]["aktif"], true);

    // This delete answers the row it removed, where a role's delete answers null.
    auto removed = call("DELETE", "/api/v1/role_utama/" + id);
    EXPECT_EQ(removed.body["data"]["nama"], "Tamu");
    EXPECT_EQ(removed.body["data"]["id"].get<long>(), std::stol(id));
}

TEST_P(Roles, ListsPageSearchAndLinkTheFilters) {
    for (int i = 1; i <= 12; ++i) {
        // Odd numbers give "Same" and even ones "Other 2" to "Other 12", so a search for Same
        // matches six of the twelve rows.
        std::string name = i % 2 ? "Same" : "Other " + std::to_string(i);
        ASSERT_EQ(call("POST", "/api/v1/roles/", R"({"nama":")" + name + R"("})").status, 200);
    }
    auto page = call("GET", "/api/v1/roles/?limit=5&page=2");
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body["meta"]["is_paginated"], true);
    const auto& block = page.body["pagination"];
    // Twelve rows at five a page make 12 / 5 rounded up, so 3 pages, and page 2 covers rows 6 to
    // 10.
    EXPECT_EQ(block["total_data"], 12);
    EXPECT_EQ(block["current_page"], 2);
    EXPECT_EQ(block["last_page"], 3);
    EXPECT_EQ(block["from"], 6);
    EXPECT_EQ(block["to"], 10);
    EXPECT_EQ(block["next_page_url"], "http://app/roles?page=3&limit=5");
    ASSERT_EQ(page.body["data"].size(), 5u);
    EXPECT_EQ(page.body["data"][0]["id"], 7);  // newest first: 12..8, then 7..3
    EXPECT_EQ(page.body["data"][1]["nama"], "Other 6");

    // The count carries the search, the page is kept, and the links keep the filter.
    auto search = call("GET", "/api/v1/roles/?search=Same&limit=2&page=2");
    // Six matches at two a page make three pages, so page 2 still has a next link.
    EXPECT_EQ(search.body["pagination"]["total_data"], 6);
    EXPECT_EQ(search.body["pagination"]["current_page"], 2);
    EXPECT_EQ(search.body["pagination"]["next_page_url"],
              "http://app/roles?page=3&limit=2&search=Same");
    for (const auto& r : search.body["data"]) EXPECT_EQ(r["nama"], "Same");

    auto none = call("GET", "/api/v1/roles/?search=Nobody");
    // With no match even per_page and current_page are 0, and the data is an empty list, not null.
    EXPECT_EQ(
        none.raw.substr(none.raw.find("\"pagination\"")),
        R"("pagination":{"total_data":0,"per_page":0,"current_page":0,"last_page":0,"from":0,"to":0,"next_page_url":null,"prev_page_url":null},"data":[]})");

    // A negative limit returns all the rows, and last_page still follows from the division: 12 /
    // -1 = -12.
    auto all = call("GET", "/api/v1/roles/?limit=-1");
    EXPECT_EQ(all.body["data"].size(), 12u);
    EXPECT_EQ(all.body["pagination"]["last_page"], -12);
}

TEST_P(Roles, PagesBeyondSixtyFourBitsReadNoRows) {
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_EQ(call("POST", "/api/v1/roles/", R"({"nama":")" + std::string(name) + "\"}").status,
                  200);
    }
    const std::string zeros_last_1 =
        R"({"total_data":0,"per_page":0,"current_page":0,"last_page":1,"from":0,"to":0,"next_page_url":null,"prev_page_url":null})";
    // The skip is (page - 1) * limit. Page 3 with limit 4611686018427387904, which is 2^62, would
    // skip 2^63, one more than a signed 64-bit number holds. Page 2 with limit 9223372036854775807
    // skips exactly the largest such number, which fits but lies past the three rows. With a
    // negative limit the page has no effect and all three rows come back, even where the block
    // reports a total of 0.
    struct Case {
        std::string query;
        std::size_t rows;
        std::string block;
    } cases[] = {
        {"page=3&limit=4611686018427387904", 0, zeros_last_1},  // skip does not fit
        {"page=9223372036854775807&limit=10", 0, zeros_last_1},
        {"page=2&limit=9223372036854775807", 0, zeros_last_1},  // skip fits, past the end
        {"page=1&limit=9223372036854775807", 3,
         R"({"total_data":3,"per_page":9223372036854775807,"current_page":1,"last_page":1,"from":1,"to":3,"next_page_url":null,"prev_page_url":null})"},
        {"page=9223372036854775807&limit=-1", 3,
         R"({"total_data":0,"per_page":0,"current_page":0,"last_page":-3,"from":0,"to":0,"next_page_url":null,"prev_page_url":null})"},
        {"page=2&limit=-9223372036854775808", 3, zeros_last_1},
        {"page=99999999999999999999&limit=2", 2,  // not a 64-bit number: page 1
         R"({"total_data":3,"per_page":2,"current_page":1,"last_page":2,"from":1,"to":2,"next_page_url":"http://app/roles?page=2\u0026limit=2","prev_page_url":null})"},
    };
    for (const auto& c : cases) {
        auto list = call("GET", "/api/v1/roles/?" + c.query);
        ASSERT_EQ(list.status, 200) << c.query << " " << list.raw;
        EXPECT_EQ(list.body["data"].size(), c.rows) << c.query;
        auto block = list.raw.find("\"pagination\":") + 13;
        EXPECT_EQ(list.raw.substr(block, list.raw.find(",\"data\"") - block), c.block) << c.query;
    }
}

TEST_P(Roles, HostileTextAndBodiesStoreNothing) {
    const std::string form = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=B";
    // Builds a body of one part; its boundary B must match the one named in the content type
    // above.
    auto part = [](const std::string& value) {
        return "--B\r\nContent-Disposition: form-data; name=\"nama\"\r\n\r\n" + value +
               "\r\n--B--\r\n";
    };
    // At 200000 bytes this is refused for its depth and not for its size; a parser that recursed
    // once per bracket could run out of stack.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // The enclosing object is a level too, so deep(64) has 65 levels and is refused, while
    // deep(63) has exactly 64, gets past the depth rule and fails only because nama wants text.
    auto deep = [](int levels) {
        return R"({"nama":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // Each message is a fragment looked for anywhere in the raw answer. The multipart NUL case
    // gives its length, because a string built from a plain literal would stop at the NUL.
    struct Case {
        std::string body, content_type, message;
    } cases[] = {
        {R"({"nama":"a\u0000b"})", "application/json", "text holds a NUL character"},
        {R"({"ket":"x\u0000"})", "application/json", "text holds a NUL character"},
        {"nama=a%00b", form, "text holds a NUL character"},
        {"nama=%FF%FE", form, "text is not valid UTF-8"},
        {"nama=%C0%AF", form, "text is not valid UTF-8"},     // overlong '/'
        {"nama=%ED%A0%80", form, "text is not valid UTF-8"},  // a lone surrogate
        {part(std::string("a\0b", 3)), multipart, "text holds a NUL character"},
        {part("\xff"), multipart, "text is not valid UTF-8"},
        {"{\"nama\":\"\xff\"}", "application/json", "UTF-8"},
        {nested, "application/json", "nested deeper than 64 levels"},
        {deep(64), "application/json", "nested deeper than 64 levels"},
        {deep(63), "application/json", "expected text, got a list"},
        {R"({"nama":")" + std::string(1024 * 1024, 'x') + "\"}", "application/json",
         "request body too large"},
    };
    // Memory of the service process is read around all the refused bodies, with three more deeply
    // nested ones at the end. The growth must stay below 16 * 1024 KiB, which is 16 MiB, so
    // refused input may not pile up.
    long rss_before = rss_kib(service->pid());
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/roles/", c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.body.substr(0, 40);
        EXPECT_NE(a.raw.find(c.message), std::string::npos) << c.body.substr(0, 40) << a.raw;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/api/v1/roles/", nested).status, 400);
    long rss_after = rss_kib(service->pid());
    EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " -> " << rss_after << " KiB";

    // A total of 0 shows that no refused body left a row behind.
    auto list = call("GET", "/api/v1/roles/");
    EXPECT_EQ(list.body["pagination"]["total_data"], 0) << list.raw;

    // A filter value that no database could compare as sent is the list failure.
    for (std::string query : {"search=a%00b", "search=%FF"}) {
        expect_list_failure(call("GET", "/api/v1/roles/?" + query), query);
    }
}

TEST_P(Roles, SeededMainRolesListNewestFirstAndNextIdIsSeven) {
    ASSERT_TRUE(store::insert_default_main_roles(*db).ok());
    auto list = call("GET", "/api/v1/role_utama/");
    ASSERT_EQ(list.body["data"].size(), 6u) << list.raw;
    EXPECT_EQ(list.body["data"][0]["nama"], "User");
    EXPECT_EQ(list.body["data"][0]["id"], 6);
    EXPECT_EQ(list.body["data"][5]["id"], 1);
    // The create has to go on after the six seeded rows; a counter the seed had not moved would
    // hand out an id already taken.
    auto created = call("POST", "/api/v1/role_utama/", R"({"nama":"Tamu"})");
    EXPECT_EQ(created.body["data"]["id"], 7) << created.raw;
}

TEST_P(Roles, GuardsRefuseWithTheFixedEnvelope) {
    // Compared byte for byte, so a caller cannot tell from the answer which check refused the
    // token.
    const std::string refusal =
        R"({"meta":{"code":401,"status":"Error","message":"You are not authorized to access this resource.","is_paginated":false},"pagination":null,"data":null})";
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Builds claims around the fixture's live login record, so a signed case differs from a good
    // token only in the point it names: key, expiry or algorithm. The argument is in seconds since
    // the epoch.
    auto claims = [&](std::int64_t exp) {
        return R"({"auth_uuid":")" + auth.AuthUuid + R"(","authorized":true,"exp":)" +
               std::to_string(exp) + R"(,"user_id":)" + std::to_string(auth.UserId) + "}";
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"no token", {}},
        {"malformed", {{"Authorization", "Bearer not.a.token"}}},
        {"Bearer alone", {{"Authorization", "Bearer"}}},
        {"other key",
         {{"Authorization",
           "Bearer " + accounts::sign_claims("HS256", claims(now + 60), "other")}}},
        {"expired",
         {{"Authorization",
           "Bearer " + accounts::sign_claims("HS256", claims(now - 10), kSecret)}}},
        {"RS256",
         {{"Authorization",
           "Bearer " + accounts::sign_claims("RS256", claims(now + 60), kSecret)}}},
    };
    for (const auto& c : cases) {
        auto reply = request(port, "GET", "/api/v1/roles/", c.headers);
        EXPECT_EQ(reply.status, 401) << c.name;
        EXPECT_EQ(reply.body, refusal) << c.name;
    }
    // HS512 with the same key, and the token in the query, are accepted.
    auto hs512 = accounts::sign_claims("HS512", claims(now + 60), kSecret);
    EXPECT_EQ(request(port, "GET", "/api/v1/roles/", {{"Authorization", "Bearer " + hs512}}).status,
              200);
    // This uses the fixture's own token, which is tried again below after its record is deleted.
    EXPECT_EQ(request(port, "GET", "/api/v1/roles/?token=" + token).status, 200);

    // Once the login record is gone the same token is refused.
    ASSERT_TRUE(accounts::DeleteAuth(auth).ok());
    auto revoked = request(port, "GET", "/api/v1/roles/?token=" + token);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.body, refusal);
    // A second delete finds no record and must report that, not success.
    EXPECT_FALSE(accounts::DeleteAuth(auth).ok());
}

TEST_P(Roles, RouterRulesOnResourcePaths) {
    // No token is sent, yet the answer is a redirect and not 401, so the path is settled before
    // the guard runs. A 307 makes the client repeat the POST with its method and body, which a 301
    // does not promise.
    EXPECT_EQ(request(port, "GET", "/api/v1/roles").status, 301);
    EXPECT_EQ(request(port, "POST", "/api/v1/roles").status, 307);
    // The token is good, so the 404 comes from the method having no route, and it is plain text
    // outside the JSON envelope.
    auto patch = request(port, "PATCH", "/api/v1/roles/1", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(patch.status, 404);
    EXPECT_EQ(patch.body, "404 page not found");
}

INSTANTIATE_TEST_SUITE_P(Backends, Roles, ::testing::ValuesIn(kBackends), backend_name);
