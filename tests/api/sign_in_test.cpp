// Password and Google sign-in, token check, refresh and logout over HTTP on each backend.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "accounts_fixture.hpp"
#include "http/envelope.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Compared with whole raw answers, so member order, spacing and the exact wording all count. The
// checks that use it cover a refresh with an ended token, a second logout, and a bearer that is no
// token at all.
const std::string kRefusal =
    R"({"meta":{"code":401,"status":"Error","message":"You are not authorized to access this resource.","is_paginated":false},"pagination":null,"data":null})";

// Expected order of the members of `user` after a password sign-in. Vectors compare element by
// element, so a moved key fails just like a missing one, and an extra key such as the password
// would fail too.
const std::vector<std::string> kLookUpUserKeys = {"id",
                                                  "email",
                                                  "email_verified",
                                                  "alamat",
                                                  "verification_code_email",
                                                  "verification_token_date_pass",
                                                  "nama",
                                                  "no_hp",
                                                  "photo",
                                                  "akses_level_id",
                                                  "google_uid",
                                                  "token_c2_s",
                                                  "token_s2_s",
                                                  "created_at",
                                                  "updated_at",
                                                  "deleted_at"};

// The same sixteen names as above with two neighbours swapped: here `google_uid` comes before
// `akses_level_id`. This is the order answered when a first Google sign-in creates the user, so
// the two lists cannot be merged without losing the order check.
const std::vector<std::string> kUserRowKeys = {"id",
                                               "email",
                                               "email_verified",
                                               "alamat",
                                               "verification_code_email",
                                               "verification_token_date_pass",
                                               "nama",
                                               "no_hp",
                                               "photo",
                                               "google_uid",
                                               "akses_level_id",
                                               "token_c2_s",
                                               "token_s2_s",
                                               "created_at",
                                               "updated_at",
                                               "deleted_at"};

std::string google_body(const std::string& uid, const std::string& email,
                        const std::string& name = "Gina") {
    return nlohmann::json{
        {"google_uid", uid}, {"name", name}, {"photo", "http://pic/" + uid}, {"email", email}}
        .dump();
}

}  // namespace

// Adds nothing to AccountsTest, but gives these tests their own suite name, so that the
// instantiation further down runs each of them once for every entry of `kBackends`.
class SignIn : public AccountsTest {};

// Checks the shape of a full success answer, then uses the token it carries on two guarded routes,
// so a well-formed but useless token fails as well.
TEST_P(SignIn, PasswordSignInAnswersWithTokenUserAndAccessLevelInOrder) {
    std::int64_t role = add_role("Admin");
    std::uint64_t id = add_user("ani@mail.test", "rahasia", role);
    auto a = login("ani@mail.test", "rahasia");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(message(a), "Login Success");
    EXPECT_EQ(a.body["meta"]["is_paginated"], false);
    EXPECT_EQ(a.body["pagination"], nullptr);
    // nlohmann::json keeps object members sorted by key, so the order in which they were sent
    // can't be checked on it. The key lists are therefore compared on what `in_order` returns.
    auto data = in_order(a)["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"access_token", "token_type", "expires_in",
                                                       "user", "akses_level"}));
    EXPECT_EQ(data["token_type"], "Bearer");
    // `expires_in` is a moment, not a duration: Unix time plus one hour. With the clock at 1000000
    // the expected value is 1003600, and the 5 seconds of slack cover the time between the answer
    // and this check.
    EXPECT_NEAR(data["expires_in"].get<double>(), unix_now() + 3600, 5);
    EXPECT_EQ(keys_of(data["user"]), kLookUpUserKeys);
    EXPECT_EQ(data["user"]["id"], id);
    EXPECT_EQ(data["user"]["google_uid"], "");
    EXPECT_EQ(data["user"]["deleted_at"], nullptr);
    EXPECT_EQ(keys_of(data["akses_level"]),
              (std::vector<std::string>{"id", "user_id", "role_id", "tipe_akses", "created_by",
                                        "created_at", "updated_at", "role"}));
    EXPECT_EQ(data["akses_level"]["role"]["nama"], "Admin");
    // "$2b$" is the prefix of a bcrypt hash. Searching the raw text finds a hash under any key at
    // any depth, which the key lists above would not do for values.
    EXPECT_EQ(a.raw.find("$2b$"), std::string::npos);

    // The token opens the guarded routes.
    std::string bearer = data["access_token"];
    EXPECT_EQ(send(port, "GET", "/api/v1/roles/", "", "", bearer).status, 200);
    EXPECT_EQ(message(send(port, "GET", "/api/v1/auth/check_token", "", "", bearer)),
              "Valid Token");
}

// The password contains a space because each encoding carries it differently: as it is in JSON and
// multipart, as "+" in a form. All three bodies must decode to the same "rahasia 1", or the
// password check fails.
TEST_P(SignIn, ReadsJsonFormAndMultipartBodies) {
    add_user("ani@mail.test", "rahasia 1", add_role("Admin"));
    // The line breaks have to be CRLF: the blank line ends a part's headers, and the CRLF before
    // the next "--B" belongs to the delimiter, not to the value. The boundary "B" must match the
    // one named in the content type below.
    const std::string multipart =
        "--B\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nani@mail.test\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nrahasia 1\r\n--B--\r\n";
    struct Case {
        std::string body, content_type;
    } cases[] = {
        {R"({"email":"ani@mail.test","password":"rahasia 1"})", "application/json"},
        {"email=ani%40mail.test&password=rahasia+1", "application/x-www-form-urlencoded"},
        {multipart, "multipart/form-data; boundary=B"},
    };
    for (const auto& c : cases) {
        auto a = open_call("POST", "/api/v1/auth/login", c.body, c.content_type);
        EXPECT_EQ(a.status, 200) << c.content_type << " " << a.raw;
    }
}

// Sets up one account for each step at which a sign-in can fail: look-up, password check, access
// level and role. The status is 400 throughout, so the message is what tells the steps apart.
TEST_P(SignIn, RefusedSignInsAnswerTheFailingStep) {
    std::int64_t role = add_role("Admin");
    add_user("ani@mail.test", "rahasia", role);
    // bcrypt takes at most 72 bytes of input. This password fills that limit, so the "73 bytes"
    // case differs only in a byte that a truncating check would ignore, and it must still be
    // refused.
    add_user("long@mail.test", std::string(72, 'p'), role);
    add_user("nolevel@mail.test", "rahasia", 0);
    std::uint64_t orphan = add_user("norole@mail.test", "rahasia", role);
    store::AksesLevelTables level;
    level.user_id = static_cast<std::int64_t>(orphan);
    level.role_id = 424242;
    ASSERT_TRUE(store::insert_record(*db, level).ok());
    set_access_level(orphan, level.id);
    // A user inserted without a password, as for an account that signs in with Google. An empty
    // typed password must not match the unset one, and a non-empty one gets the verifier's own
    // error about the hash length.
    store::UserTables google;
    google.email = "google@mail.test";
    google.google_uid = "g-1";
    ASSERT_TRUE(accounts::InsertUser(google).ok());

    const std::string json = "application/json";
    // Builds only the well-formed bodies. The cases for broken syntax, wrong types and the NUL
    // escape are written as raw strings because this helper could not produce them in that form.
    auto body = [](const std::string& email, const std::string& password) {
        return nlohmann::json{{"email", email}, {"password", password}}.dump();
    };
    // In the "NUL" case the raw string keeps the escape, so it is the server's JSON parser that
    // turns it into a zero byte. What stands before that byte is the right password, so a
    // comparison stopping at the zero would let the sign-in through.
    struct Case {
        std::string name, body, message;
    } cases[] = {
        {"unknown", body("nobody@mail.test", "rahasia"), "Data tidak ditemukan"},
        {"wrong password", body("ani@mail.test", "Rahasia"), "password is incorrect"},
        {"empty password", body("ani@mail.test", ""), "password is incorrect"},
        {"no password member", R"({"email":"ani@mail.test"})", "password is incorrect"},
        {"Google account, empty password", body("google@mail.test", ""), "password is incorrect"},
        {"Google account, a password", body("google@mail.test", "x"),
         "could not verify password: hash is too short to be a bcrypt hash"},
        {"73 bytes", body("long@mail.test", std::string(72, 'p') + "p"), "password is incorrect"},
        {"NUL", R"({"email":"ani@mail.test","password":"rahasia\u0000"})", "Invalid format"},
        {"malformed", R"({"email":"ani@mail.test",)", "Invalid format"},
        {"wrong type", R"({"email":"ani@mail.test","password":7})", "Invalid format"},
        {"not an object", R"(["ani@mail.test"])", "Invalid format"},
        {"no access level", body("nolevel@mail.test", "rahasia"), "Data tidak ditemukan"},
        {"no role", body("norole@mail.test", "rahasia"), "Data tidak ditemukan"},
    };
    for (const auto& c : cases) {
        auto a = open_call("POST", "/api/v1/auth/login", c.body, json);
        EXPECT_EQ(a.status, 400) << c.name << " " << a.raw;
        EXPECT_EQ(message(a), c.message) << c.name;
        EXPECT_EQ(a.body["data"], nullptr) << c.name;
        EXPECT_EQ(a.body["pagination"], nullptr) << c.name;
    }
    // Shows that the account with 72 bytes works at all; without this the "73 bytes" refusal could
    // have come from a password that never matches.
    EXPECT_EQ(login("long@mail.test", std::string(72, 'p')).status, 200);
}

// A typed number is brought to the "+62" form before the look-up: "08123456789" and "628123456789"
// both become "+628123456789". Spaces are not removed, and a number starting with a bare 8 gets no
// prefix.
TEST_P(SignIn, PhoneNumbersAreLookedUpInTheStoredForm) {
    std::int64_t role = add_role("Admin");
    std::uint64_t id = add_user("ani@mail.test", "rahasia", role, "+628123456789");
    // Stored as typed, with the leading 0. A look-up for "08111" searches for "+628111", which is
    // not what this row holds, so the number cannot be used to sign in.
    add_user("budi@mail.test", "rahasia", role, "08111");
    struct Case {
        std::string typed;
        bool found;
    } cases[] = {
        {"08123456789", true},   {"628123456789", true},   {"+628123456789", true},
        {" 08123456789", false}, {"0812 3456 789", false}, {"8123456789", false},
        {"08111", false},  // stored with a leading 0: never found as typed
    };
    for (const auto& c : cases) {
        auto a = login(c.typed, "rahasia");
        if (c.found) {
            EXPECT_EQ(a.status, 200) << c.typed << " " << a.raw;
            // The id is compared as well, because a 200 alone would not show that the number led
            // to the right account.
            EXPECT_EQ(a.body["data"]["user"]["id"], id) << c.typed;
        } else {
            EXPECT_EQ(message(a), "Data tidak ditemukan") << c.typed;
        }
    }
}

// `no_hp` is free text: an account whose phone field holds another person's address must
// not take over that person's sign-in, however the rows lie in the table.
TEST_P(SignIn, AnEmailMatchWinsOverAPhoneFieldHoldingThatAddress) {
    add_role("Admin");
    add_user("caller@mail.test", "x", 0);  // id 1, whose login the fixture's token names
    // The body is taken by value, so the added members don't reach the caller's object.
    auto reg = [&](nlohmann::json body) {
        body["nama"] = "N";
        // Relies on the role added at the top of the test being row 1.
        body["role_id"] = 1;
        return open_call("POST", "/api/v1/auth/register", body.dump());
    };
    // Registered before the victim on purpose. A look-up that took the first row matching either
    // the e-mail or the phone field would land on this older row, and the squatter's password
    // would then open a session under the victim's address.
    auto squatter =
        reg({{"email", "sq@x.test"}, {"password", "squatter-pw"}, {"no_hp", "victim@x.test"}});
    ASSERT_EQ(squatter.status, 200) << squatter.raw;
    auto victim = reg({{"email", "victim@x.test"}, {"password", "victim-pw"}});
    ASSERT_EQ(victim.status, 200) << victim.raw;
    auto victim_id = victim.body["data"]["id"];

    // Checks both directions: the victim's password must lead to the victim's id, and the
    // squatter's password must fail on the same address. The second check is the one that would
    // succeed if the look-up picked the wrong row.
    auto signs_in_as_victim = [&](const std::string& when) {
        auto a = login("victim@x.test", "victim-pw");
        EXPECT_EQ(a.status, 200) << when << " " << a.raw;
        EXPECT_EQ(a.body["data"]["user"]["id"], victim_id) << when;
        EXPECT_EQ(message(login("victim@x.test", "squatter-pw")), "password is incorrect") << when;
    };
    signs_in_as_victim("after registration");
    // On PostgreSQL an update writes a new row version after the squatter's row.
    auto edited =
        call("PUT", "/api/v1/users/" + victim_id.dump(), nlohmann::json{{"nama", "Victim"}}.dump());
    ASSERT_EQ(edited.status, 200) << edited.raw;
    signs_in_as_victim("after a profile edit");
    // The squatter still signs in with its own address.
    EXPECT_EQ(login("sq@x.test", "squatter-pw").status, 200);

    // Among phone matches alone, the oldest account wins, also after the oldest is edited.
    std::uint64_t first = add_user("a@x.test", "first-pw", 1, "+62811");
    // Two accounts may hold the same number. The look-up settles on one of them before the
    // password is checked.
    add_user("b@x.test", "second-pw", 1, "+62811");
    ASSERT_EQ(call("PUT", "/api/v1/users/" + std::to_string(first),
                   nlohmann::json{{"nama", "First"}}.dump())
                  .status,
              200);
    // "0811" is looked up as "+62811", which matches both accounts. Only the older one's password
    // is tried, so the right password of the younger account is refused below.
    auto by_phone = login("0811", "first-pw");
    EXPECT_EQ(by_phone.status, 200) << by_phone.raw;
    EXPECT_EQ(by_phone.body["data"]["user"]["id"], first);
    EXPECT_EQ(message(login("0811", "second-pw")), "password is incorrect");
}

// Follows one user through two sign-ins, a refresh and a logout, checking after each step which
// tokens still work. The order matters: every step uses the token left alive by the one before.
TEST_P(SignIn, TokensLiveUntilTheNextSignInRefreshOrLogout) {
    std::uint64_t id = add_user("ani@mail.test", "rahasia", add_role("Admin"));
    auto check = [&](const std::string& bearer) {
        return send(port, "GET", "/api/v1/auth/check_token", "", "", bearer).status;
    };
    // The second sign-in ends the first token at once, although its hour has barely started. So a
    // valid signature is not enough: the login record behind a token must still be live.
    std::string first = bearer_of(login("ani@mail.test", "rahasia"));
    std::string second = bearer_of(login("ani@mail.test", "rahasia"));
    EXPECT_EQ(check(first), 401);
    EXPECT_EQ(send(port, "GET", "/api/v1/roles/", "", "", first).status, 401);
    EXPECT_EQ(check(second), 200);

    // Another login record of the same user, untouched by the refresh below.
    auto other = accounts::CreateRefreshAuth(id);
    ASSERT_TRUE(other.ok());
    // Made directly from a login record instead of over HTTP, because another sign-in of this user
    // would end `second`, which the refresh below needs.
    std::string other_bearer = *accounts::CreateToken(other->auth_uuid, id);

    auto refreshed = send(port, "GET", "/api/v1/auth/refresh_token", "", "", second);
    ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
    EXPECT_EQ(message(refreshed), "Refresh token success");
    auto data = in_order(refreshed)["data"];
    EXPECT_EQ(keys_of(data),
              (std::vector<std::string>{"access_token", "token_type", "expires_in"}));
    std::string third = data["access_token"];
    EXPECT_NE(third, second);
    EXPECT_EQ(check(second), 401);
    // A token can be refreshed once. The second try gets the same refusal as a token that never
    // existed.
    EXPECT_EQ(send(port, "GET", "/api/v1/auth/refresh_token", "", "", second).raw, kRefusal);
    EXPECT_EQ(check(third), 200);
    // The refresh ends only the login its own token names, unlike a sign-in, which ended the
    // user's earlier token above. The logout further down is held to the same rule.
    EXPECT_EQ(check(other_bearer), 200);

    auto out = send(port, "POST", "/api/v1/auth/logout", "", "application/json", third);
    EXPECT_EQ(message(out), "Logout Success");
    EXPECT_EQ(out.body["data"], nullptr);
    auto again = send(port, "POST", "/api/v1/auth/logout", "", "application/json", third);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.raw, kRefusal);
    EXPECT_EQ(check(third), 401);
    EXPECT_EQ(check(other_bearer), 200);

    // The token-only guard keeps out what is not a token at all.
    for (const char* path : {"/api/v1/auth/check_token", "/api/v1/auth/refresh_token"}) {
        EXPECT_EQ(send(port, "GET", path, "", "", "not.a.token").raw, kRefusal) << path;
    }
}

// Answers that carry a token or a new account's details are kept by no cache, failures of the
// same routes included; other answers say nothing about storing.
TEST_P(SignIn, TokenAnswersAreNotStored) {
    // The registration row below sends `role_id` 1, so this should stay the first role added.
    const std::int64_t role = add_role("Admin");
    add_user("ani@mail.test", "rahasia", role);
    // Another user signs in below: a sign-in of Ani's would end this token.
    add_user("citra@mail.test", "rahasia", role);
    const std::string bearer = bearer_of(login("ani@mail.test", "rahasia"));
    // The rows run in order and share one bearer. Ani's failed sign-in in the second row leaves
    // her token alive, so the refresh can still use it; after the refresh, the roles row gets 401
    // with that same token. Moving either row changes the expected statuses.
    struct Case {
        std::string method, path, body;
        bool with_token;
        int status;
        std::string cache_control;
    } cases[] = {
        {"POST", "/api/v1/auth/login", R"({"email":"citra@mail.test","password":"rahasia"})", false,
         200, "no-store"},
        {"POST", "/api/v1/auth/login", R"({"email":"ani@mail.test","password":"salah"})", false,
         400, "no-store"},
        {"POST", "/api/v1/auth/login_with_google", google_body("g-1", "gina@mail.test"), false, 200,
         "no-store"},
        {"POST", "/api/v1/auth/register",
         R"({"email":"budi@mail.test","password":"rahasia","nama":"Budi","role_id":1})", false, 200,
         "no-store"},
        {"GET", "/api/v1/auth/refresh_token", "", true, 200, "no-store"},
        {"GET", "/api/v1/roles/", "", true, 401, ""},  // the refresh ended that token
        {"GET", "/api/v1/", "", false, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        std::map<std::string, std::string> headers;
        // The bearer is sent only where the row asks for it. It is never replaced by the token the
        // refresh returns, which is what makes the following roles row fail.
        if (c.with_token) headers["Authorization"] = "Bearer " + bearer;
        if (c.method == "POST") headers["Content-Type"] = "application/json";
        auto reply = request(port, c.method, c.path, headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("cache-control"), c.cache_control);
    }
}

// A login the database cannot look up is not an ended one: the client keeps its token and
// tries again later.
TEST_P(SignIn, ALoginThatCannotBeLookedUpAnswersBusyNotUnauthorized) {
    add_user("ani@mail.test", "rahasia", add_role("Admin"));
    // Signed in while the table still exists, so the token itself is good and only the look-up of
    // its login can fail.
    std::string bearer = bearer_of(login("ani@mail.test", "rahasia"));
    // Without the table the query ends in an error instead of finding no row. The two must be told
    // apart: no row means 401, while an error means 503, so that a client doesn't throw away a
    // token that may still be live.
    ASSERT_TRUE(db->run({"DROP TABLE login_auths", {}}).ok());
    for (const char* path :
         {"/api/v1/auth/check_token", "/api/v1/auth/refresh_token", "/api/v1/roles/"}) {
        auto answer = send(port, "GET", path, "", "", bearer);
        EXPECT_EQ(answer.status, 503) << path << ": " << answer.raw;
        EXPECT_EQ(message(answer), "Server busy, try again later") << path;
    }
}

// The first call creates the user and the second finds it by `google_uid`. After that the row is
// marked deleted, and the refusals are checked against the rows already there.
TEST_P(SignIn, GoogleSignInRegistersOnFirstUseOnly) {
    auto first =
        open_call("POST", "/api/v1/auth/login_with_google", google_body("g-1", "gina@mail.test"));
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(message(first), "Login Success");
    auto data = in_order(first)["data"];
    // The new user carries `akses_level_id` 3 while no row is written to `akses_level`, as the
    // count below confirms, and the answer's `akses_level` is null.
    EXPECT_EQ(data["akses_level"], nullptr);
    EXPECT_EQ(keys_of(data["user"]), kUserRowKeys);
    EXPECT_EQ(data["user"]["google_uid"], "g-1");
    EXPECT_EQ(data["user"]["email_verified"], 1);
    EXPECT_EQ(data["user"]["akses_level_id"], 3);
    EXPECT_EQ(data["user"]["nama"], "Gina");
    EXPECT_EQ(data["user"]["photo"], "http://pic/g-1");
    EXPECT_NE(data["user"]["updated_at"], nullptr);
    // Both columns must get the same time on creation; two separate clock readings could differ.
    EXPECT_EQ(data["user"]["created_at"], data["user"]["updated_at"]);
    EXPECT_EQ(count("akses_level"), 0);
    std::string first_bearer = data["access_token"];

    // Found again by its identifier; the request's name and e-mail change nothing.
    auto second = open_call("POST", "/api/v1/auth/login_with_google",
                            google_body("g-1", "other@mail.test", "Other"));
    ASSERT_EQ(second.status, 200) << second.raw;
    EXPECT_EQ(second.body["data"]["user"]["id"], data["user"]["id"]);
    EXPECT_EQ(second.body["data"]["user"]["nama"], "Gina");
    EXPECT_EQ(count("users"), 1);
    // As with passwords, a new Google sign-in ends the user's earlier token.
    EXPECT_EQ(send(port, "GET", "/api/v1/auth/check_token", "", "", first_bearer).status, 401);

    // Holds the address that the "e-mail taken" case tries to register under a new uid.
    add_user("ani@mail.test", "rahasia", 0);
    // The row stays in the table and is only marked deleted. A later sign-in with "g-1" doesn't
    // revive it and can't add a second row with that uid either; that case uses a fresh address,
    // so the identifier is its only clash.
    ASSERT_TRUE(db->run({"UPDATE users SET deleted_at = ? WHERE google_uid = ?",
                         {store::Value{now()}, store::Value{std::string("g-1")}}})
                    .ok());
    struct Case {
        std::string name, body, message;
    } refused[] = {
        {"e-mail taken", google_body("g-2", "ani@mail.test"), "Data gagal ditambahkan"},
        {"deleted identifier", google_body("g-1", "new@mail.test"), "Data gagal ditambahkan"},
        {"no uid", R"({"name":"a","photo":"p","email":"e@mail.test"})", "Invalid format"},
        {"empty name", google_body("g-3", "e@mail.test", ""), "Invalid format"},
        {"no photo", R"({"google_uid":"g","name":"a","email":"e@mail.test"})", "Invalid format"},
        {"empty email", google_body("g-3", ""), "Invalid format"},
        {"wrong type", R"({"google_uid":5,"name":"a","photo":"p","email":"e"})", "Invalid format"},
        {"malformed", R"({"google_uid":)", "Invalid format"},
    };
    for (const auto& c : refused) {
        auto a = open_call("POST", "/api/v1/auth/login_with_google", c.body);
        EXPECT_EQ(a.status, 400) << c.name << " " << a.raw;
        EXPECT_EQ(message(a), c.message) << c.name;
    }
    // One deleted row and Ani's. The count includes deleted rows, so it also shows that none of
    // the refused requests left a user behind.
    EXPECT_EQ(count("users"), 2);
    // Without a GOOGLE_CLIENT_ID an ID token is neither needed nor looked at.
    auto form = open_call("POST", "/api/v1/auth/login_with_google",
                          "google_uid=g-4&name=F&photo=p&email=f%40mail.test&id_token=junk",
                          "application/x-www-form-urlencoded");
    EXPECT_EQ(form.status, 200) << form.raw;
}

// With working settings the account without an access level answers "Data tidak ditemukan". Here
// both accounts must give the same answer, which shows that the settings are checked before the
// access level is looked up.
TEST_P(SignIn, SigningSettingsAreCheckedBeforeTheAccessLevel) {
    add_user("ani@mail.test", "rahasia", add_role("Admin"));
    add_user("nolevel@mail.test", "rahasia", 0);
    struct Case {
        std::string name;
        Env changes;
    } cases[] = {
        {"no secret", {{"JWT_SECRET", ""}}},
        // A lifetime that is not a whole number stops start-up: see settings_check_test.cpp.
    };
    for (const auto& c : cases) {
        // A separate service is started for each case, since the changed settings must not reach
        // the one the fixture runs.
        auto service = start_service(c.changes);
        for (const char* email : {"ani@mail.test", "nolevel@mail.test"}) {
            nlohmann::json body = {{"email", email}, {"password", "rahasia"}};
            auto a = send(service.port, "POST", "/api/v1/auth/login", body.dump());
            EXPECT_EQ(a.status, 400) << c.name << " " << email;
            EXPECT_EQ(message(a), "Please try to login later") << c.name << " " << email;
        }
        // The uid and address come from the case name, so each case signs in as a user not seen
        // before.
        auto google = send(service.port, "POST", "/api/v1/auth/login_with_google",
                           google_body("g-" + c.name, c.name + "@mail.test"));
        EXPECT_EQ(message(google), "Please try to login later") << c.name;
    }
}

TEST_P(SignIn, WithoutADatabaseSignInsCannotReadUsers) {
    auto service = start_service({{"MAIN_DB_IS_PORT", ""}});
    auto password = send(service.port, "POST", "/api/v1/auth/login",
                         R"({"email":"ani@mail.test","password":"rahasia"})");
    EXPECT_EQ(message(password), "Gagal mengambil data");
    auto google = send(service.port, "POST", "/api/v1/auth/login_with_google",
                       google_body("g-1", "gina@mail.test"));
    EXPECT_EQ(message(google), "Gagal mengambil data");
    // Registration fails with the message for a failed insert, whereas both sign-ins fail with the
    // one for a failed read.
    auto registration = send(service.port, "POST", "/api/v1/auth/register",
                             R"({"email":"ani@mail.test","password":"rahasia"})");
    EXPECT_EQ(message(registration), "Data gagal ditambahkan");
}

// Sends passwords and tokens through bodies and query strings to a service that logs its SQL,
// stops it, and then searches everything it wrote for those values.
TEST_P(SignIn, NoPasswordHashOrTokenReachesTheLogs) {
    const std::string password = "very-secret-words";
    std::uint64_t id = add_user("ani@mail.test", password, add_role("Admin"));
    // Read straight from the table, because the answers don't carry the hash.
    std::string hash = accounts::GetUserById(id)->password;
    auto service = start_service({{"DB_DEBUG_MODE", "true"}});
    auto signed_in =
        send(service.port, "POST", "/api/v1/auth/login",
             nlohmann::json{{"email", "ani@mail.test"}, {"password", password}}.dump());
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
    // The credentials travel in the address here, so a log line with the full request target would
    // show them. The password is appended without escaping, which works because it has only
    // letters and hyphens.
    auto by_query =
        send(service.port, "POST", "/api/v1/auth/login?email=ani%40mail.test&password=" + password,
             "", "application/x-www-form-urlencoded");
    ASSERT_EQ(by_query.status, 200) << by_query.raw;
    // The token has to come from this second sign-in, as it ended the one before it.
    std::string bearer = bearer_of(by_query);
    auto refreshed = send(service.port, "GET", "/api/v1/auth/refresh_token?token=" + bearer);
    ASSERT_EQ(refreshed.status, 200);
    auto google = send(service.port, "POST", "/api/v1/auth/login_with_google",
                       google_body("g-1", "gina@mail.test"));
    ASSERT_EQ(google.status, 200);
    const std::string registered_password = "another-secret-phrase";
    auto registered =
        send(service.port, "POST", "/api/v1/auth/register",
             nlohmann::json{{"email", "budi@mail.test"}, {"password", registered_password}}.dump());
    ASSERT_EQ(registered.status, 200) << registered.raw;
    std::string registered_hash = accounts::GetUserById(registered.body["data"]["id"])->password;
    // The service is stopped before its output is read, so that lines written late or while
    // shutting down are searched too.
    service.process->stop(SIGTERM);
    std::string logs = service.process->out() + service.process->err();
    EXPECT_NE(logs.find("[SQL]"), std::string::npos);  // the statements were logged
    // The first seven characters of a bcrypt hash, such as "$2b$10$", give only the version and
    // cost. Dropping them leaves the salt and digest, so a hash logged without its prefix is found
    // as well.
    std::vector<std::string> secrets = {password, hash.substr(7), registered_password,
                                        registered_hash.substr(7)};
    for (const auto& a : {signed_in, by_query, refreshed, google}) {
        std::string token = bearer_of(a);
        // A JWT has three parts joined by dots, and the last is the signature: "aa.bb.cc" gives
        // "cc". Searching for that part alone also finds a token that was logged with its
        // beginning cut off.
        secrets.push_back(token.substr(token.rfind('.') + 1));
    }
    for (const auto& secret : secrets) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
}

// Small budgets that nothing refills during the test: 3 failures per account and address (one
// back every 1200 s) and 6 per address (one back every 600 s).
TEST_P(SignIn, FailedSignInsAreThrottledPerAccountAndPerAddress) {
    // The steps below share the budgets of one service, so each expected status depends on all the
    // steps before it.
    std::int64_t role = add_role("Admin");
    add_user("ani@mail.test", "rahasia", role, "+628123456789");
    add_user("budi@mail.test", "rahasia", role);
    for (int i = 1; i <= 7; ++i) add_user("u" + std::to_string(i) + "@mail.test", "rahasia", role);
    // One attempt comes back after the window divided by the number of attempts: 3600 / 3 = 1200 s
    // for an account and 3600 / 6 = 600 s for an address. These are the upper bounds for
    // Retry-After in the table.
    auto service = start_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", "3"},
                                  {"SIGN_IN_ACCOUNT_WINDOW", "3600"},
                                  {"SIGN_IN_ADDRESS_ATTEMPTS", "6"},
                                  {"SIGN_IN_ADDRESS_WINDOW", "3600"}});
    // Built with the service's own envelope function, since the body is compared as a whole
    // string.
    const std::string throttled = http::envelope_json(
        429, "Error", "Too many attempts, try again later", false, "null", "null");
    struct Step {
        const char* what;
        std::string from, identifier, password;
        int status;
        long longest_wait = 0;  // 429: the most Retry-After may say
    } steps[] = {
        {"first failure", "127.0.0.1", "ani@mail.test", "wrong", 400},
        {"second failure", "127.0.0.1", "ani@mail.test", "wrong", 400},
        {"a success forgives them", "127.0.0.1", "ani@mail.test", "rahasia", 200},
        {"failure 1 of 3", "127.0.0.1", "ani@mail.test", "wrong", 400},
        {"failure 2 of 3", "127.0.0.1", "ani@mail.test", "wrong", 400},
        {"failure 3 of 3", "127.0.0.1", "ani@mail.test", "wrong", 400},
        // No hash is checked: the right password is refused too.
        {"account spent here, right password", "127.0.0.1", "ani@mail.test", "rahasia", 429, 1200},
        // Keyed by the account found: every spelling the look-up accepts is the same budget.
        {"the account's phone number", "127.0.0.1", "08123456789", "rahasia", 429, 1200},
        // The guesser's failures are not the owner's.
        {"the owner from another address", "127.0.0.2", "ani@mail.test", "rahasia", 200},
        {"another account, same address", "127.0.0.1", "budi@mail.test", "rahasia", 200},
        // One address trying many accounts: 6 failures, then nothing.
        {"address failure 1", "127.0.0.3", "u1@mail.test", "wrong", 400},
        {"address failure 2", "127.0.0.3", "u2@mail.test", "wrong", 400},
        {"address failure 3", "127.0.0.3", "u3@mail.test", "wrong", 400},
        {"address failure 4", "127.0.0.3", "u4@mail.test", "wrong", 400},
        {"address failure 5", "127.0.0.3", "u5@mail.test", "wrong", 400},
        {"an unknown account spends the address", "127.0.0.3", "nobody@mail.test", "wrong", 400},
        {"address spent, fresh account", "127.0.0.3", "u6@mail.test", "rahasia", 429, 600},
        // Refused before any lookup: an unknown account is not told apart.
        {"address spent, unknown account", "127.0.0.3", "ghost@mail.test", "x", 429, 600},
        {"the fresh account from elsewhere", "127.0.0.1", "u6@mail.test", "rahasia", 200},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        nlohmann::json body = {{"email", s.identifier}, {"password", s.password}};
        // The last argument is the address the request is sent from. Different loopback addresses
        // let one machine act as several clients.
        auto reply = request(service.port, "POST", "/api/v1/auth/login",
                             {{"Content-Type", "application/json"}}, body.dump(), s.from);
        // Stops at the first wrong status, because the budgets would then differ from what the
        // later steps expect.
        ASSERT_EQ(reply.status, s.status) << reply.body;
        if (s.status != 429) {
            EXPECT_FALSE(reply.has_header("retry-after"));
            continue;
        }
        EXPECT_EQ(reply.body, throttled);
        std::string wait = reply.header("retry-after");
        // Must come before the digit check, which an empty string would pass.
        ASSERT_FALSE(wait.empty());
        // `std::stol` throws on text without a leading number and reads "12abc" as 12, so the
        // header is checked to be digits only before it is converted.
        ASSERT_EQ(wait.find_first_not_of("0123456789"), std::string::npos) << wait;
        // Zero would tell the client to retry at once while the budget is still empty.
        EXPECT_GE(std::stol(wait), 1);
        EXPECT_LE(std::stol(wait), s.longest_wait);
    }
}

// Also covers the test that follows: GoogleTest combines a suite's tests with its instantiations
// when the program starts, whatever their order in the source.
INSTANTIATE_TEST_SUITE_P(Backends, SignIn, ::testing::ValuesIn(kBackends), backend_name);

// Password hashes wait on their own pool: while guesses fill it, the health check and a
// guarded read are answered.
TEST_P(SignIn, GuessesBusyOnlyThePoolForHashes) {
    add_user("busy@mail.test", "rahasia", add_role("Admin"));
    // Raised well above the 32 guesses, so that the account limit doesn't turn them away. A
    // throttled guess is refused without hashing and would put no load on the pool.
    auto service = start_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", "1000"}});
    constexpr int kGuesses = 32;
    const std::string guess = R"({"email":"busy@mail.test","password":"wrong"})";
    // Atomic because all the guessing threads add to it while the main thread reads it.
    std::atomic<int> answered{0};
    std::vector<std::thread> guessing;
    for (int i = 0; i < kGuesses; ++i) {
        // The threads hold references to locals of this test, so they must be joined before it
        // returns. The checks in between are EXPECT and not ASSERT for that reason: returning
        // early would destroy running threads and end the program.
        guessing.emplace_back([&] {
            (void)send(service.port, "POST", "/api/v1/auth/login", guess);
            ++answered;
        });
    }
    // Gives the guesses time to arrive and queue for hashing before the two reads are sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(send(service.port, "GET", "/healthz").status, 200);
    auto listed = send(service.port, "GET", "/api/v1/roles/", "", "application/json", token);
    EXPECT_EQ(listed.status, 200) << listed.raw;
    // Guards the test itself. If all 32 guesses were done by now, the two quick answers above
    // would prove nothing about a full pool.
    EXPECT_LT(answered, kGuesses) << "every guess was answered first: the pool was never full";
    for (auto& t : guessing) t.join();
}
