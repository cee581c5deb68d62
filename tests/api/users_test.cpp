// Registration and the user resource over HTTP on each backend.
#include <filesystem>

#include "accounts_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// The boundary B has to match the "--B" that text_part and file_part write. Neither closes the
// body, so whoever joins parts must end with "--B--\r\n".
const std::string kMultipartForm = "multipart/form-data; boundary=B";

// Builds one whole part that ends in CRLF, so parts can be joined by plain concatenation. The
// value goes in unescaped, which lets the control-character test send a raw line feed; a value
// holding "\r\n--B" would end its part early.
std::string text_part(const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The content type is image/png whatever the filename says, so a refusal of "me.gif" can come from
// its extension alone. The bytes hold no NUL, which matters because they are appended as a C
// string and would be cut at one. The letter after \x89 must not be a hex digit, or it would join
// the escape.
std::string file_part(const std::string& filename) {
    return "--B\r\nContent-Disposition: form-data; name=\"uphoto\"; filename=\"" + filename +
           "\"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n-pixels-\r\n";
}

// The body's akses_type of 2 is the value the first test reads back from the tipe_akses column, so
// change both together. The default role_id of 1 serves cases where the role is not what is being
// tested.
std::string registration(const std::string& email, const std::string& password = "rahasia",
                         std::int64_t role_id = 1) {
    return nlohmann::json{{"email", email},
                          {"password", password},
                          {"nama", "Ani"},
                          {"role_id", role_id},
                          {"akses_type", 2}}
        .dump();
}

// Opening with an error_code turns a folder that does not exist into the end iterator, so a
// service that has stored nothing counts as 0 instead of throwing.
std::size_t files_under(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

}  // namespace

// Parameterised by back end: each TEST_P below runs once for each value of kBackends, through the
// instantiation at the end of the file.
class Users : public AccountsTest {
  protected:
    // Callers that send something other than JSON must pass the matching content type; for
    // multipart that is kMultipartForm, since it carries the boundary.
    Answer enrol(const std::string& body, const std::string& content_type = "application/json") {
        return open_call("POST", "/api/v1/auth/register", body, content_type);
    }
};

// Checks the reply, then the access level row in the database, then a login. The refusals that
// follow must leave both tables at the counts the three successful registrations produced.
TEST_P(Users, RegistrationMakesTheUserAndItsAccessLevelTogether) {
    std::int64_t role = add_role("Admin");
    auto a = enrol(registration("ani@mail.test", "rahasia", role));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(message(a), "Data berhasil ditambahkan");
    EXPECT_EQ(a.body["meta"]["is_paginated"], false);
    const auto& user = a.body["data"];
    EXPECT_EQ(user["email_verified"], 0);
    EXPECT_EQ(user["photo"], "");
    EXPECT_EQ(user["google_uid"], nullptr);
    EXPECT_FALSE(user.contains("password"));
    // There is no WHERE: at this point the table must hold just the row this registration made,
    // which the size check below asserts before rows[0] is read.
    auto level =
        db->run({"SELECT id, user_id, role_id, tipe_akses, created_by FROM akses_level", {}});
    ASSERT_EQ(level->rows.size(), 1u);
    EXPECT_EQ(user["akses_level_id"], store::cell_int(level->rows[0][0]));
    // Columns 1 and 4 are user_id and created_by: a user who registers is recorded as the creator
    // of their own access level.
    for (int column : {1, 4}) EXPECT_EQ(store::cell_int(level->rows[0][column]), user["id"]);
    EXPECT_EQ(store::cell_int(level->rows[0][2]), role);
    EXPECT_EQ(store::cell_int(level->rows[0][3]), 2);
    EXPECT_EQ(login("ani@mail.test", "rahasia").status, 200);

    // Form and multipart bodies without a photo work the same way.
    EXPECT_EQ(
        enrol("email=budi%40mail.test&password=x&role_id=1", "application/x-www-form-urlencoded")
            .status,
        200);
    // Neither a role_id nor a photo is sent here; the registration must still succeed, and the
    // photo comes back as empty text, not null.
    auto multipart =
        enrol(text_part("email", "cici@mail.test") + text_part("password", "x") + "--B--\r\n",
              kMultipartForm);
    EXPECT_EQ(multipart.status, 200) << multipart.raw;
    EXPECT_EQ(multipart.body["data"]["photo"], "");

    struct Case {
        std::string name, body, message;
    } refused[] = {
        {"taken", registration("ani@mail.test"), "Data gagal ditambahkan"},
        {"73 bytes", registration("long@mail.test", std::string(73, 'p')),
         "could not hash password bcrypt: password length exceeds 72 bytes"},
        {"NUL", R"({"email":"nul@mail.test","password":"a\u0000"})", "password"},
        {"wrong type", R"({"email":"t@mail.test","role_id":"one"})", "role_id"},
    };
    for (const auto& c : refused) {
        auto r = enrol(c.body);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_NE(message(r).find(c.message), std::string::npos) << c.name << " " << r.raw;
    }
    // The three are ani, budi and cici. A refusal that left a user without its level, or a level
    // without its user, would make one of the two counts differ.
    EXPECT_EQ(count("users"), 3);
    EXPECT_EQ(count("akses_level"), 3);
    // 72 bytes are kept whole.
    ASSERT_EQ(enrol(registration("long@mail.test", std::string(72, 'p'), role)).status, 200);
    // The same address was refused with 73 bytes above, so this also shows that the refusal did
    // not keep the address taken.
    EXPECT_EQ(login("long@mail.test", std::string(72, 'p')).status, 200);
}

// Starts its own service with local storage and watches its upload folder: one accepted photo,
// then two refused registrations that must add neither a file nor a row.
TEST_P(Users, PhotosAreStoredOnlyForUsersThatAreMade) {
    add_role("Admin");
    auto local = start_service({{"GCS_WHERE_FILE_STORED", "local"}});
    const std::string uploads = local.process->dir() + "/public/data_upload";
    auto send_form = [&](const std::string& email, const std::string& filename) {
        std::string body = text_part("email", email) + text_part("password", "x") +
                           text_part("role_id", "1") + file_part(filename) + "--B--\r\n";
        return send(local.port, "POST", "/api/v1/auth/register", body, kMultipartForm);
    };
    // The ASSERT after this call guards the conversion of photo to a string, which throws if the
    // reply holds no text there.
    auto made = send_form("ani@mail.test", "me.png");
    ASSERT_EQ(made.status, 200) << made.raw;
    std::string photo = made.body["data"]["photo"];
    // Only the prefix is compared, as the test does not predict the rest of the stored name.
    EXPECT_EQ(photo.rfind("http://app/public/data_upload/user/", 0), 0u) << photo;
    EXPECT_EQ(files_under(uploads), 1u);

    // The bytes and content type are the same as in the accepted form, so the extension alone
    // decides.
    auto refused = send_form("budi@mail.test", "me.gif");
    EXPECT_EQ(message(refused),
              "file extension not allowed, only .png, .jpg, and .jpeg are allowed");
    // Here the photo is acceptable and just the e-mail clashes, so this covers a failure that has
    // nothing to do with the file: the folder must still hold the single file from the first
    // registration.
    auto taken = send_form("ani@mail.test", "again.png");
    EXPECT_EQ(message(taken), "Data gagal ditambahkan");
    EXPECT_EQ(files_under(uploads), 1u);
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(count("akses_level"), 1);
    EXPECT_EQ(send_form("budi@mail.test", "me.jpg").status, 200);  // the address stayed free
}

// Follows one user through detail, updates, sign-in and deletion. The steps build on each other,
// so their order matters: the update table changes the name, phone and password that the sign-in
// checks read, and the token obtained there is tried again after the deletion.
TEST_P(Users, DetailUpdateAndDelete) {
    std::int64_t role = add_role("Admin");
    add_user("caller@mail.test", "x", 0);  // id 1, whose login the fixture's token names
    std::uint64_t id = add_user("ani@mail.test", "rahasia", role);
    add_user("budi@mail.test", "rahasia", role);
    std::uint64_t no_level = add_user("cici@mail.test", "rahasia", 0);
    // No role has this id: the test makes a single role, and the number is simply out of reach.
    std::uint64_t no_role = add_user("dedi@mail.test", "rahasia", 424242);
    const std::string path = "/api/v1/users/" + std::to_string(id);

    auto detail = call("GET", path);
    ASSERT_EQ(detail.status, 200) << detail.raw;
    EXPECT_EQ(detail.body["meta"]["is_paginated"], true);
    // Member order is part of what is tested. Sorted by name, "akses_level" would come near the
    // front, so finding it last shows that the reply keeps its own order; the same goes for "role"
    // inside it.
    auto data = in_order(detail)["data"];
    EXPECT_EQ(keys_of(data).back(), "akses_level");
    EXPECT_EQ(data["akses_level"]["role"]["nama"], "Admin");
    EXPECT_EQ(keys_of(data["akses_level"]).back(), "role");
    // The second and third ids belong to users that exist, yet the detail must answer as it does
    // for an unknown id, because their access level or role cannot be found.
    for (std::uint64_t missing : {std::uint64_t{424242}, no_level, no_role}) {
        auto a = call("GET", "/api/v1/users/" + std::to_string(missing));
        EXPECT_EQ(a.status, 400) << missing;
        EXPECT_EQ(message(a), "Data tidak ditemukan") << missing;
    }

    // The cases run in order against the same user. The first sets the name to "Ani B" and later
    // successes must still return it, so the empty nama in the second case proves that empty text
    // does not overwrite a stored value.
    struct Case {
        std::string name, body;
        int status;
        std::string message;
    } updates[] = {
        {"fields", R"({"nama":"Ani B","no_hp":"+62811","role_id":9,"akses_type":9})", 200,
         "Data berhasil ditambahkan"},
        {"nothing to write", R"({"nama":"","role_id":7})", 200, "Data berhasil ditambahkan"},
        {"password", R"({"password":"baru"})", 200, "Data berhasil ditambahkan"},
        {"taken e-mail", R"({"email":"budi@mail.test"})", 400, "Data gagal diupdate"},
        {"wrong type", R"({"akses_level_id":"x"})", 400, "akses_level_id"},
    };
    for (const auto& c : updates) {
        auto a = call("PUT", path, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.raw;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(a.body["data"]["nama"], "Ani B") << c.name;
        }
    }
    EXPECT_EQ(message(call("PUT", "/api/v1/users/424242", R"({"nama":"x"})")),
              "Data tidak ditemukan");
    // The password case of the table has taken effect: the old password is refused and the new one
    // signs in. The phone number checked below dates from the first case and must have outlived
    // the later updates.
    EXPECT_EQ(message(login("ani@mail.test", "rahasia")), "password is incorrect");
    auto signed_in = login("ani@mail.test", "baru");
    ASSERT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.body["data"]["user"]["no_hp"], "+62811");

    // Taken while the user still exists, so the two 401 answers below are caused by the deletion
    // and not by a token that was bad from the start.
    std::string bearer = bearer_of(signed_in);
    auto removed = call("DELETE", path);
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_EQ(message(removed), "Data berhasil dihapus");
    EXPECT_EQ(removed.body["data"], nullptr);
    EXPECT_EQ(message(call("DELETE", path)), "Data tidak ditemukan");
    EXPECT_EQ(message(call("GET", path)), "Data tidak ditemukan");
    EXPECT_EQ(send(port, "GET", "/api/v1/roles/", "", "", bearer).status, 401);
    EXPECT_EQ(send(port, "GET", "/api/v1/auth/check_token", "", "", bearer).status, 401);
    EXPECT_EQ(message(login("ani@mail.test", "baru")), "Data tidak ditemukan");
    // Deleting does not free the e-mail: a new registration with it fails just as one for a living
    // user does.
    EXPECT_EQ(message(open_call("POST", "/api/v1/auth/register", registration("ani@mail.test"))),
              "Data gagal ditambahkan");
}

// An address with a control character in it could add lines to a mail's head or a log line:
// every body that names an e-mail refuses one, whatever its form.
TEST_P(Users, EmailsWithControlCharactersAreRefusedByTheBinder) {
    // This user gives the PUT route a real id and is the one row the count at the end expects.
    std::uint64_t id = add_user("ani@mail.test", "rahasia", 0);
    const std::string form = "application/x-www-form-urlencoded";
    const std::string named = "invalid value for field \"email\": text holds a control character";
    // The flag picks the helper: call for guarded routes, open_call for the others.
    struct Route {
        std::string method, path;
        bool guarded;
        std::string message;  // Google sign-in answers every binding error alike
    } routes[] = {
        {"POST", "/api/v1/auth/register", false, named},
        {"POST", "/api/v1/users/", true, named},
        {"PUT", "/api/v1/users/" + std::to_string(id), true, named},
        {"POST", "/api/v1/auth/forgot_password", false, named},
        {"POST", "/api/v1/auth/login_with_google", false, "Invalid format"},
    };
    // Complete bodies for every route, so that only the address can be at fault.
    auto json_with = [](const std::string& email) {
        return nlohmann::json{{"google_uid", "g-1"}, {"name", "G"},      {"photo", "http://pic"},
                              {"nama", "N"},         {"password", "pw"}, {"email", email}}
            .dump();
    };
    // Ends in "&" so that the email pair can be appended. Its CR is sent as %0D and exists only
    // after form decoding, so a check on the raw body would miss it.
    const std::string form_fields = "google_uid=g-1&name=G&photo=p&nama=N&password=pw&";
    const std::string parts = text_part("google_uid", "g-1") + text_part("name", "G") +
                              text_part("photo", "p") + text_part("nama", "N") +
                              text_part("password", "pw");
    struct Body {
        std::string name, content_type, body;
    } bodies[] = {
        {"CRLF in JSON", "application/json", json_with("x@mail.test\r\nBcc: all@mail.test")},
        {"LF in JSON", "application/json", json_with("x@mail.test\n")},
        {"TAB in JSON", "application/json", json_with("x@\tmail.test")},
        {"0x01 in JSON", "application/json", json_with("x\x01@mail.test")},
        {"CR in a form", form, form_fields + "email=x%40mail.test%0D"},
        {"LF in multipart", kMultipartForm,
         parts + text_part("email", "x@mail.test\nBcc: y") + "--B--\r\n"},
    };
    // Five routes times six bodies make 30 requests, and the count below shows that none of them
    // made a user.
    for (const auto& r : routes) {
        for (const auto& b : bodies) {
            auto a = r.guarded ? call(r.method, r.path, b.body, b.content_type)
                               : open_call(r.method, r.path, b.body, b.content_type);
            EXPECT_EQ(a.status, 400) << r.path << " " << b.name << " " << a.raw;
            EXPECT_EQ(message(a), r.message) << r.path << " " << b.name;
        }
    }
    EXPECT_EQ(count("users"), 1);
    // Other fields keep their line breaks.
    auto multi_line = call("PUT", "/api/v1/users/" + std::to_string(id),
                           nlohmann::json{{"alamat", "Jl. Mawar 1\nJakarta"}}.dump());
    EXPECT_EQ(multi_line.status, 200) << multi_line.raw;
}

// The user update reads its body before its id: the body's error wins over a bad id, unlike
// every other update.
TEST_P(Users, UpdateNamesTheBodysErrorBeforeABadId) {
    // Both the id and the body are wrong here, so the message reveals which is read first. The
    // next line repairs the body and gets the id error; the roles update, given the same two
    // faults, reports the id.
    auto a = call("PUT", "/api/v1/users/abc", R"({"nama":5})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(message(a), "invalid value for field \"nama\": expected text, got a number");
    EXPECT_EQ(message(call("PUT", "/api/v1/users/abc", R"({"nama":"x"})")), "Invalid ID format");
    EXPECT_EQ(message(call("PUT", "/api/v1/roles/abc", R"({"nama":5})")), "Invalid ID format");
}

// Results come back newest first: Andi was made before anita, so a search that finds both lists
// anita first.
TEST_P(Users, ListSearchesNameStartsAndFiltersByRole) {
    std::int64_t admin = add_role("Admin"), guest = add_role("Tamu");
    for (const char* name : {"Andi", "anita", "Budi", "A_x", "Axe", "Zed"}) {
        std::uint64_t id =
            add_user(std::string(name) + "@mail.test", "x", name[0] == 'Z' ? guest : admin);
        // add_user takes no name, so it is set directly in the database; the searches below match
        // on nama.
        ASSERT_TRUE(db->run({"UPDATE users SET nama = ? WHERE id = ?",
                             {store::Value{std::string(name)}, store::Value{id}}})
                        .ok());
    }
    // Returns the names in the order of the reply, so the comparisons below check sorting as well
    // as matching.
    auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        auto a = call("GET", "/api/v1/users/?" + query);
        EXPECT_EQ(a.status, 200) << query << " " << a.raw;
        for (const auto& u : a.body["data"]) out.push_back(u["nama"]);
        return out;
    };
    using V = std::vector<std::string>;
    // The search text is matched from the start of the name, ignoring case, with anything after
    // it. "an" therefore finds Andi and anita, while "%i" also finds Budi, whose i is at the end.
    EXPECT_EQ(names("search=an"), (V{"anita", "Andi"}));
    EXPECT_EQ(names("search=AN"), (V{"anita", "Andi"}));
    EXPECT_EQ(names("search=a_"), (V{"Axe", "A_x", "anita", "Andi"}));  // _ is any character
    EXPECT_EQ(names("search=%25i"), (V{"Budi", "anita", "Andi"}));      // % is any text
    EXPECT_EQ(names("role_id=" + std::to_string(guest)), (V{"Zed"}));
    EXPECT_EQ(names("tipe_akses=2").size(), 6u);
    EXPECT_EQ(names("tipe_akses=3").size(), 0u);
    for (const char* query : {"role_id=x", "tipe_akses=1.5"}) {
        expect_list_failure(call("GET", std::string("/api/v1/users/?") + query), query);
    }

    // Six users at four a page leave two on page 2. The previous link must carry the limit along,
    // or following it would change the page size.
    auto page = call("GET", "/api/v1/users/?limit=4&page=2");
    EXPECT_EQ(page.body["data"].size(), 2u);
    EXPECT_EQ(page.body["pagination"]["total_data"], 6);
    EXPECT_EQ(page.body["pagination"]["prev_page_url"], "http://app/users?page=1&limit=4");
    EXPECT_FALSE(page.body["data"][0].contains("password"));
    ASSERT_EQ(call("DELETE", "/api/v1/users/3").status, 200);  // not 1: the caller's own login
    auto after = call("GET", "/api/v1/users/?limit=4");
    EXPECT_EQ(after.body["pagination"]["total_data"], 5);  // deleted users are not counted
}

// Without this line the TEST_P bodies above would not run. backend_name supplies the suffix of
// each test's name, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Backends, Users, ::testing::ValuesIn(kBackends), backend_name);
