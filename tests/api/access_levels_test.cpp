// Access levels over HTTP on each backend.
#include "accounts_fixture.hpp"

using namespace lw;
using namespace lw::test;

class AccessLevels : public AccountsTest {};

// One record goes through its whole life here, and the steps depend on each other: the user is
// deleted before the role is broken, because after that the record can no longer be read.
TEST_P(AccessLevels, CreateReadUpdateDelete) {
    std::int64_t role = add_role("Admin");
    std::uint64_t user = add_user("ani@mail.test", "x", 0);
    auto created = call(
        "POST", "/api/v1/akses_level/",
        nlohmann::json{
            {"id", 99}, {"user_id", user}, {"role_id", role}, {"tipe_akses", 4}, {"created_by", 77}}
            .dump());
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(message(created), "Data berhasil diambil");
    EXPECT_EQ(created.body["meta"]["is_paginated"], true);
    EXPECT_NE(created.body["data"]["id"], 99);
    EXPECT_EQ(created.body["data"]["created_by"], auth.UserId);  // the caller, not the body
    std::string path =
        "/api/v1/akses_level/" + std::to_string(created.body["data"]["id"].get<long>());

    auto read = call("GET", path);
    ASSERT_EQ(read.status, 200) << read.raw;
    // nlohmann::json sorts object keys, so the raw text is parsed again as ordered JSON before the
    // member order is compared.
    auto data = in_order(read)["data"];
    EXPECT_EQ(keys_of(data),
              (std::vector<std::string>{"id", "user_id", "role_id", "tipe_akses", "created_by",
                                        "created_at", "updated_at", "user", "role"}));
    EXPECT_EQ(data["user"]["email"], "ani@mail.test");
    EXPECT_EQ(data["role"]["nama"], "Admin");

    auto updated = call("PUT", path, R"({"tipe_akses":5,"created_by":12})");
    EXPECT_EQ(message(updated), "Data berhasil diambil");
    EXPECT_EQ(updated.body["meta"]["is_paginated"], true);
    EXPECT_EQ(updated.body["data"]["tipe_akses"], 5);
    // An update keeps the created_by sent in the body, unlike the create above, which replaced 77
    // with the caller's id.
    EXPECT_EQ(updated.body["data"]["created_by"], 12);

    // A deleted or missing user reads as the empty record; a missing role fails the read.
    ASSERT_TRUE(db->run({"UPDATE users SET deleted_at = ? WHERE id = ?",
                         {store::Value{now()}, store::Value{user}}})
                    .ok());
    auto orphan = call("GET", path);
    ASSERT_EQ(orphan.status, 200) << orphan.raw;
    EXPECT_EQ(orphan.body["data"]["user"]["id"], 0);
    EXPECT_EQ(orphan.body["data"]["user"]["email"], "");
    // No role has this id, yet the update is accepted; the broken link only shows when the record
    // is read with its role.
    ASSERT_EQ(call("PUT", path, R"({"role_id":424242})").status, 200);
    EXPECT_EQ(message(call("GET", path)), "Data tidak ditemukan");

    struct Case {
        std::string method, path, body, message;
    } failures[] = {
        {"POST", "/api/v1/akses_level/", R"({"user_id":"x"})", "Invalid format"},
        {"POST", "/api/v1/akses_level/", "{", "Invalid format"},
        {"PUT", path, "{}", "Data gagal diupdate"},
        {"PUT", path, R"({"role_id":"x"})", "Invalid format"},
        {"PUT", "/api/v1/akses_level/x", "{}", "Invalid ID format"},
        {"PUT", "/api/v1/akses_level/424242", R"({"role_id":1})", "Data tidak ditemukan"},
        {"GET", "/api/v1/akses_level/424242", "", "Data tidak ditemukan"},
    };
    // The record still exists during these cases, so the PUT failures on its own path come from
    // the body, while those with id x or 424242 come from the path.
    for (const auto& c : failures) {
        auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(message(a), c.message) << c.method << " " << c.path << " " << c.body;
    }

    auto removed = call("DELETE", path);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(message(removed), "Data berhasil dihapus");
    EXPECT_EQ(removed.body["meta"]["is_paginated"], true);
    EXPECT_EQ(removed.body["data"], nullptr);
    // The second delete finds nothing, which shows that the first one took effect.
    EXPECT_EQ(message(call("DELETE", path)), "Data tidak ditemukan");
}

TEST_P(AccessLevels, ListFiltersAreIntegersAndTravelInTheLinks) {
    std::int64_t admin = add_role("Admin"), guest = add_role("Tamu");
    // The users come out as 8, 7, 8, 7, 8, the first three rows have the Admin role and the last
    // two the guest role, and tipe_akses runs from 0 to 4. So user 7 has two rows, and user 8 with
    // the guest role has only the row where i is 4.
    for (int i = 0; i < 5; ++i) {
        store::AksesLevelTables level;
        level.user_id = i % 2 ? 7 : 8;
        level.role_id = i < 3 ? admin : guest;
        level.tipe_akses = i;
        ASSERT_TRUE(store::insert_record(*db, level).ok());
    }
    struct Case {
        std::string query;
        std::size_t rows;
    } cases[] = {
        {"", 5},
        {"search=7", 2},
        {"search=8&role_id=" + std::to_string(guest), 1},
        {"tipe_akses=4", 1},
        {"akses_level_id=3", 1},
        {"search=%2B7", 2},
    };
    // The encoded %2B7 arrives as +7 and finds the same two rows as 7. Each query matches at least
    // one row, which the look at the first element below relies on.
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/akses_level/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << " " << a.raw;
        EXPECT_EQ(a.body["data"].size(), c.rows) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], c.rows) << c.query;
        EXPECT_FALSE(a.body["data"][0].contains("role")) << c.query;  // rows only in lists
    }
    // Three rows belong to user 8, so a limit of one leaves a second page to link to.
    auto linked = call("GET", "/api/v1/akses_level/?search=8&limit=1");
    EXPECT_EQ(linked.body["pagination"]["next_page_url"],
              "http://app/akses_level?page=2&limit=1&search=8");
    // None of these values is an integer: 1.0 has a fraction part and %00 is a NUL byte.
    for (const char* query : {"search=x", "role_id=1.0", "tipe_akses=%00", "akses_level_id=a"}) {
        expect_list_failure(call("GET", std::string("/api/v1/akses_level/?") + query), query);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessLevels, ::testing::ValuesIn(kBackends), backend_name);
