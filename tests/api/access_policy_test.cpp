// The access policy over HTTP on each backend: the example file's grants by route and role,
// the own-record rule, registration's role, the guard's statement count and start-up refusals.
#include <algorithm>
#include <filesystem>

#include "accounts_fixture.hpp"
#include "doubles/google_keys_double.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Built from the repository directory, so these tests run against the very file that is deployed
// as an example and fail when its grants change.
const std::string kExample =
    (std::filesystem::path(LW_REPOSITORY_DIR) / "deploy/access-policy.example.json").string();
constexpr const char* kForbidden = "You are not allowed to access this resource.";

// The values index the names, ids, tokens, role ids and the allowed columns of the route table, so
// their order must match in all of them. kCallers comes last and serves as the count.
enum Caller { kAdmin, kStaff, kUser, kNoRole, kCallers };
const char* const kCallerNames[kCallers] = {"admin", "staff", "user", "no role"};

// One user per caller, signed in, and a service started with the example policy.
class AccessPolicy : public AccountsTest {
  protected:
    // Makes the fixture's own service print its SQL statements too, so that its count can be
    // compared with that of the policed service.
    Env extra_env() const override { return {{"DB_DEBUG_MODE", "true"}}; }

    // Order matters: the roles must be in the database before the policed service starts, because
    // a policy naming an unknown role stops the start-up.
    void SetUp() override {
        AccountsTest::SetUp();
        // A skip or fatal failure inside the base set-up only returns from that function, so it
        // has to be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The last entry is 0, for which add_user makes no access level; that is what leaves the
        // fourth caller without a role.
        role_ids = {add_role("Admin"), add_role("Staff"), add_role("User"), 0};
        for (int c = 0; c < kCallers; ++c) {
            ids[c] = add_user(std::string(kCallerNames[c]) + "@mail.test", "", role_ids[c]);
            // The tokens are made directly through the accounts code instead of the login route,
            // so the callers can have empty passwords.
            auto login = accounts::CreateAuth(ids[c]);
            ASSERT_TRUE(login.ok()) << login.error();
            tokens[c] = *accounts::CreateToken(login->auth_uuid, login->user_id);
        }
        // Shares the User role with one caller but is a different account, which makes it the
        // target for the rules about other people's records.
        other = add_user("other@mail.test", "", role_ids[kUser]);
        policed = start_service({{"ACCESS_POLICY_FILE", kExample}, {"DB_DEBUG_MODE", "true"}});
        ASSERT_NE(policed.process, nullptr);
    }

    // Requests made here go to the service with the policy; calls through the fixture's port reach
    // the one without it.
    Answer as(Caller c, const std::string& method, const std::string& path,
              const std::string& body = "") {
        return send(policed.port, method, path, body, "application/json", tokens[c]);
    }

    std::string user_path(std::uint64_t id) { return "/api/v1/users/" + std::to_string(id); }

    // Reads the column from the database and not from an answer, so a test can tell what was
    // stored from what was reported. A failed query or missing user gives -1.
    std::int64_t access_level_of(std::uint64_t user_id) {
        auto rows =
            db->run({"SELECT akses_level_id FROM users WHERE id = ?", {store::Value{user_id}}});
        return rows && !rows->rows.empty() ? store::cell_int(rows->rows[0][0]) : -1;
    }

    // Counts the markers in the whole output so far, so callers take the difference between two
    // readings to get the cost of one request.
    static std::size_t sql_lines(const std::string& out) {
        std::size_t n = 0;
        for (auto at = out.find("[SQL]"); at != std::string::npos; at = out.find("[SQL]", at + 1))
            ++n;
        return n;
    }

    // Checks the full envelope as well as the status, so a refusal that carried data or pagination
    // would fail the test.
    static void expect_forbidden(const Answer& a, const std::string& label) {
        EXPECT_EQ(a.status, 403) << label << " " << a.raw;
        EXPECT_EQ(a.body["meta"]["code"], 403) << label;
        EXPECT_EQ(a.body["meta"]["status"], "Error") << label;
        EXPECT_EQ(a.body["meta"]["message"], kForbidden) << label;
        EXPECT_EQ(a.body["meta"]["is_paginated"], false) << label;
        EXPECT_EQ(a.body["pagination"], nullptr) << label;
        EXPECT_EQ(a.body["data"], nullptr) << label;
    }

    std::vector<std::int64_t> role_ids;
    std::uint64_t ids[kCallers] = {};
    std::string tokens[kCallers];
    std::uint64_t other = 0;
    // Runs beside the fixture's open service on the same database, so one user and token can be
    // tried with and without the policy.
    Service policed;
};

}  // namespace

TEST_P(AccessPolicy, ExampleFileGrantsByRouteAndRole) {
    // "{self}" is the caller's own id, "{other}" another user's.
    struct Case {
        const char* method;
        const char* path;
        // The columns follow the Caller enum. The deletes all name id 999999, which the test never
        // creates, so no row that a later case needs disappears.
        bool allowed[kCallers];  // admin, staff, user, no role
    } cases[] = {
        {"GET", "/api/v1/users/", {true, false, false, false}},
        {"GET", "/api/v1/users/{other}", {true, false, false, false}},
        {"GET", "/api/v1/users/{self}", {true, true, true, true}},
        {"PUT", "/api/v1/users/{other}", {true, false, false, false}},
        {"PUT", "/api/v1/users/{self}", {true, true, true, true}},
        {"DELETE", "/api/v1/users/999999", {true, false, false, false}},
        {"POST", "/api/v1/users/", {true, false, false, false}},
        {"GET", "/api/v1/roles/", {true, false, false, false}},
        {"POST", "/api/v1/akses_level/", {true, false, false, false}},
        {"DELETE", "/api/v1/role_utama/999999", {true, false, false, false}},
        {"GET", "/api/v1/prop/", {true, true, true, true}},
        {"GET", "/api/v1/rooms/999999", {true, true, true, true}},
        {"GET", "/api/v1/payment_method/", {true, true, true, true}},
        {"POST", "/api/v1/prop/", {true, true, false, false}},
        {"PUT", "/api/v1/pricing/999999", {true, true, false, false}},
        {"DELETE", "/api/v1/gambars/999999", {true, true, false, false}},
        {"DELETE", "/api/v1/payment_method/999999", {true, false, false, false}},
        {"GET", "/api/v1/orders/", {true, true, false, false}},
        {"POST", "/api/v1/orders/", {true, true, true, false}},
        {"POST", "/api/v1/payments/", {true, true, true, false}},
        {"PUT", "/api/v1/payments/pop/999999", {true, true, false, false}},
        {"POST", "/api/v1/complain/", {true, true, true, false}},
        {"POST", "/api/v1/room_services/", {true, true, true, false}},
        {"DELETE", "/api/v1/room_moves/999999", {true, true, false, false}},
        // Token-only and open routes are not the policy's.
        {"GET", "/api/v1/auth/check_token", {true, true, true, true}},
        {"GET", "/healthz", {true, true, true, true}},
    };
    for (const auto& c : cases) {
        for (int who = 0; who < kCallers; ++who) {
            std::string path = c.path;
            // The lengths 6 and 7 are those of the placeholders with their braces. The ids are
            // known only after set-up, so they are filled in per caller.
            if (auto at = path.find("{self}"); at != std::string::npos)
                path.replace(at, 6, std::to_string(ids[who]));
            if (auto at = path.find("{other}"); at != std::string::npos)
                path.replace(at, 7, std::to_string(other));
            // An allowed PUT on a user really renames that user; this does no harm, since the
            // later cases go by ids, tokens and roles and not by names.
            std::string body = std::string(c.method) == "PUT" ? R"({"nama":"Renamed"})" : "";
            if (std::string(c.method) == "POST") body = "{}";
            auto a = as(Caller(who), c.method, path, body);
            std::string label = std::string(kCallerNames[who]) + " " + c.method + " " + path;
            if (c.allowed[who]) {
                // Getting past the guard does not mean success: an empty body or a missing row may
                // still give an error. Only 403 and 401 would show that the guard or the token
                // check stopped the call.
                EXPECT_NE(a.status, 403) << label << " " << a.raw;
                EXPECT_NE(a.status, 401) << label << " " << a.raw;
            } else {
                expect_forbidden(a, label);
            }
        }
    }
    // The fixture's service runs without a policy: everything stays open there.
    auto open = send(port, "GET", "/api/v1/users/", "", "application/json", tokens[kNoRole]);
    // The caller without a role is refused this list in the table above, so a 200 here shows that
    // the refusal comes from the policy and not from the route.
    EXPECT_EQ(open.status, 200) << open.raw;
}

TEST_P(AccessPolicy, OwnRecordUpdateKeepsTheAccessLevel) {
    // Both levels are read before any request, as the last update in this test changes the
    // ordinary user's level.
    auto admin_level = access_level_of(ids[kAdmin]);
    auto user_level = access_level_of(ids[kUser]);
    // The takeover: another user's password set through PUT /users/:id.
    auto takeover = as(kUser, "PUT", user_path(ids[kAdmin]), R"({"password":"mine"})");
    expect_forbidden(takeover, "takeover");
    auto admin_row =
        db->run({"SELECT password FROM users WHERE id = ?", {store::Value{ids[kAdmin]}}});
    ASSERT_TRUE(admin_row.ok());
    // The admin was created with an empty password, so an empty value proves that the refused
    // request wrote nothing.
    EXPECT_EQ(store::cell_text(admin_row->rows[0][0]), "");

    // The body mixes a permitted change with a forbidden one, to show that the name is saved while
    // the access level is left alone without an error.
    const std::string promote =
        nlohmann::json{{"nama", "Promoted"}, {"akses_level_id", admin_level}}.dump();
    for (Caller c : {kUser, kNoRole}) {
        // Compared with the caller's own earlier value, because the two callers start differently:
        // one has an access level and the other was created without one.
        auto before = access_level_of(ids[c]);
        auto own = as(c, "PUT", user_path(ids[c]), promote);
        ASSERT_EQ(own.status, 200) << kCallerNames[c] << " " << own.raw;
        EXPECT_EQ(own.body["data"]["nama"], "Promoted");
        EXPECT_EQ(own.body["data"]["akses_level_id"], before) << kCallerNames[c];
        // The answer alone could echo an unchanged level while the row had changed, so the
        // database is asked as well.
        EXPECT_EQ(access_level_of(ids[c]), before) << kCallerNames[c];
    }
    // A caller granted UpdateUser changes access levels, their own included.
    auto granted = as(kAdmin, "PUT", user_path(ids[kUser]), promote);
    ASSERT_EQ(granted.status, 200) << granted.raw;
    EXPECT_EQ(access_level_of(ids[kUser]), admin_level);
    // If both levels were equal from the start, the checks above could not tell a kept level from
    // a changed one. The user now holds the admin's level, so the refusals below use the caller
    // without a role.
    EXPECT_NE(user_level, admin_level);

    // Only the canonical spelling of the caller's own id counts as their record.
    expect_forbidden(as(kNoRole, "GET", "/api/v1/users/0" + std::to_string(ids[kNoRole])),
                     "leading zero");
    // The own-record rule covers reading and updating, nothing else.
    expect_forbidden(as(kNoRole, "DELETE", user_path(ids[kNoRole])), "own delete");
}

TEST_P(AccessPolicy, RegistrationTakesThePolicysRole) {
    // Asks for the Admin role and access type 9 on purpose, values that differ from what the
    // policy gives, so the result shows which source won.
    auto body = [&](const std::string& email) {
        return nlohmann::json{{"email", email},
                              {"password", "rahasia"},
                              {"nama", "New"},
                              {"role_id", role_ids[kAdmin]},
                              {"akses_type", 9}}
            .dump();
    };
    // The role and access type of the new user's access level.
    auto level_of = [&](const Answer& created) {
        // The answer names only the access level, so the role and type behind it are looked up in
        // the database.
        std::int64_t level = created.body["data"]["akses_level_id"].get<std::int64_t>();
        auto rows = db->run(
            {"SELECT role_id, tipe_akses FROM akses_level WHERE id = ?", {store::Value{level}}});
        EXPECT_TRUE(rows.ok() && rows->rows.size() == 1u);
        // The failed expectation above does not stop the lambda, so this return keeps it from
        // reading a row that is not there. The pair of -1 then fails the caller's comparison.
        if (!rows || rows->rows.empty()) return std::pair<std::int64_t, std::int64_t>{-1, -1};
        return std::pair{store::cell_int(rows->rows[0][0]), store::cell_int(rows->rows[0][1])};
    };

    auto a = send(policed.port, "POST", "/api/v1/auth/register", body("new@mail.test"));
    ASSERT_EQ(a.status, 200) << a.raw;
    // Admin and 9 were sent, but User and 2 were stored, so both values come from the policy.
    EXPECT_EQ(level_of(a), std::pair(role_ids[kUser], std::int64_t{2}));

    // The new account is an ordinary user under the policy.
    auto signed_in = login("new@mail.test", "rahasia");
    // The sign-in goes through the fixture's open service, while the token is then used on the
    // policed one; the two share a database.
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
    auto list =
        send(policed.port, "GET", "/api/v1/users/", "", "application/json", bearer_of(signed_in));
    expect_forbidden(list, "new user lists users");

    // Without a policy the body's role is kept, as before.
    auto open = open_call("POST", "/api/v1/auth/register", body("open@mail.test"));
    ASSERT_EQ(open.status, 200) << open.raw;
    EXPECT_EQ(level_of(open), std::pair(role_ids[kAdmin], std::int64_t{9}));
}

// Under a policy a Google account is proved by an ID token and made with the registration
// role: access level 3, which may belong to anybody, is never handed out.
TEST_P(AccessPolicy, GoogleSignInNeedsAVerifiedTokenAndGetsTheRegistrationRole) {
    // Used both as the service's setting and as the audience claim of the signed token, which have
    // to agree for the sign-in to pass.
    constexpr const char* kClientId = "client-1.apps.example";
    // Declared before the service that is given its URL, so it is destroyed after that service and
    // stays reachable for as long as the service runs.
    doubles::GoogleKeysDouble keys{"key-1"};
    // Without a token the id_token member is left out altogether instead of being sent as null.
    auto google_body = [](const std::string& uid, const std::optional<std::string>& id_token) {
        nlohmann::json body = {{"google_uid", uid},
                               {"name", "Gina"},
                               {"photo", "http://pic/" + uid},
                               {"email", uid + "@mail.test"}};
        if (id_token) body["id_token"] = *id_token;
        return body.dump();
    };
    // Counted after set-up, so the final comparison measures only what the Google sign-ins add,
    // whatever users the fixture made.
    const std::int64_t users_before = count("users");
    const std::int64_t levels_before = count("akses_level");

    // Without GOOGLE_CLIENT_ID nobody is trusted, whatever the identifier.
    auto anonymous = send(policed.port, "POST", "/api/v1/auth/login_with_google",
                          google_body("g-anyone", std::nullopt));
    EXPECT_EQ(anonymous.status, 401) << anonymous.raw;
    // A 401 alone would not show that the account was not created before the refusal, so the rows
    // are counted too.
    EXPECT_EQ(count("users"), users_before);
    EXPECT_NE(policed.process->out().find("Google sign-in is refused (401) while "
                                          "ACCESS_POLICY_FILE is set"),
              std::string::npos)
        << policed.process->out();

    // The policed service has no client id and can only refuse, so a second one with the same
    // policy is started to check real tokens.
    auto verifying = start_service({{"ACCESS_POLICY_FILE", kExample},
                                    {"GOOGLE_CLIENT_ID", kClientId},
                                    {"GOOGLE_JWKS_URL", keys.url()}});
    // The subject and email match the body sent with the token, and the expiry lies 600 seconds
    // ahead, so it stays valid for the second sign-in below.
    const std::string claims = nlohmann::json{
        {"iss", "https://accounts.google.com"},
        {"aud", kClientId},
        {"sub", "g-1"},
        {"email", "g-1@mail.test"},
        {"exp", unix_now() + 600}}.dump();
    auto unproved = send(verifying.port, "POST", "/api/v1/auth/login_with_google",
                         google_body("g-1", "not-a-token"));
    // The same identifier succeeds next with a signed token, so the refusal here is due to the
    // token and not to the account.
    EXPECT_EQ(unproved.status, 401) << unproved.raw;
    auto signed_in = send(verifying.port, "POST", "/api/v1/auth/login_with_google",
                          google_body("g-1", keys.sign(claims, "key-1")));
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
    std::uint64_t id = signed_in.body["data"]["user"]["id"].get<std::uint64_t>();
    // Joined from the user's own akses_level_id, so this checks the level the account really uses
    // and not just that such a row exists.
    auto level =
        db->run({"SELECT akses_level.role_id, akses_level.tipe_akses FROM users JOIN "
                 "akses_level ON akses_level.id = users.akses_level_id WHERE users.id = ?",
                 {store::Value{id}}});
    ASSERT_TRUE(level.ok() && level->rows.size() == 1u);
    EXPECT_EQ(store::cell_int(level->rows[0][0]), role_ids[kUser]);
    EXPECT_EQ(store::cell_int(level->rows[0][1]), 2);

    const std::string bearer = bearer_of(signed_in);
    auto as_google_user = [&](const std::string& path) {
        return send(verifying.port, "GET", path, "", "application/json", bearer);
    };
    expect_forbidden(as_google_user("/api/v1/users/"), "Google user lists users");
    expect_forbidden(as_google_user("/api/v1/roles/"), "Google user lists roles");
    EXPECT_EQ(as_google_user("/api/v1/prop/").status, 200);
    // Signing in again finds the same account and makes nothing.
    auto again = send(verifying.port, "POST", "/api/v1/auth/login_with_google",
                      google_body("g-1", keys.sign(claims, "key-1")));
    EXPECT_EQ(again.status, 200) << again.raw;
    // Exactly one more user and one more level after a refused and two accepted attempts: the
    // refusal made nothing and the repeat reused the account.
    EXPECT_EQ(count("users"), users_before + 1);
    EXPECT_EQ(count("akses_level"), levels_before + 1);
}

TEST_P(AccessPolicy, GuardedRequestsCostTheSameStatements) {
    // Each caller is paired with a path the policy allows, including own records, because a
    // refusal would stop early and make the counts incomparable.
    struct Case {
        Caller who;
        std::string path;
    } cases[] = {
        {kAdmin, "/api/v1/users/"},     {kUser, "/api/v1/prop/"},
        {kUser, user_path(ids[kUser])}, {kStaff, user_path(ids[kStaff])},
        {kNoRole, "/api/v1/rooms/"},
    };
    for (const auto& c : cases) {
        // The output is read just before and just after one request. This relies on the statements
        // of a request being printed by the time its answer arrives.
        std::size_t before_open = sql_lines(service->out());
        auto open = send(port, "GET", c.path, "", "application/json", tokens[c.who]);
        std::size_t open_count = sql_lines(service->out()) - before_open;
        std::size_t before_policed = sql_lines(policed.process->out());
        auto policed_answer = as(c.who, "GET", c.path);
        std::size_t policed_count = sql_lines(policed.process->out()) - before_policed;
        ASSERT_EQ(open.status, 200) << c.path << " " << open.raw;
        ASSERT_EQ(policed_answer.status, 200) << c.path << " " << policed_answer.raw;
        EXPECT_EQ(policed_count, open_count) << kCallerNames[c.who] << " " << c.path;
        // With statement logging off both counts would be 0 and the equality would hold without
        // proving anything.
        EXPECT_GT(open_count, 0u);
    }
    // A refusal costs the one guard statement.
    std::size_t before = sql_lines(policed.process->out());
    expect_forbidden(as(kUser, "GET", "/api/v1/users/"), "refused");
    EXPECT_EQ(sql_lines(policed.process->out()) - before, 1u);
}

// Each file has one fault, and the Admin role from set-up exists in the database, so the
// unknown-role cases can fail only on Boss and Nobody.
TEST_P(AccessPolicy, StartUpRefusesABadFileWithOneLine) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file at the path
        std::string fault;
        // The folder case leaves the file text empty, so nothing is written and the directory is
        // created at the path instead.
        bool folder = false;  // a folder at the path
    } cases[] = {
        {"missing file", "", "cannot be read: No such file or directory"},
        {"folder", "", "cannot be read: Is a directory", true},
        {"bad JSON", R"({"roles": {"Admin": ["*"],})", "not valid JSON"},
        {"unknown route",
         R"({"register_role":"Admin","register_access_type":1,"roles":{"Admin":["GetEverything"]}})",
         R"(unknown route "GetEverything")"},
        {"open route",
         R"({"register_role":"Admin","register_access_type":1,"roles":{"Admin":["Login"]}})",
         R"(unknown route "Login")"},
        {"unknown role",
         R"({"register_role":"Admin","register_access_type":1,"roles":{"Boss":["*"]}})",
         R"(unknown role "Boss")"},
        {"unknown register role",
         R"({"register_role":"Nobody","register_access_type":1,"roles":{"Admin":["*"]}})",
         R"(unknown role "Nobody")"},
        {"misspelt member",
         R"({"register_rol":"Admin","register_access_type":1,"roles":{"Admin":["*"]}})",
         R"(unknown member "register_rol")"},
        {"no register role", R"({"register_access_type":1,"roles":{"Admin":["*"]}})",
         "register_role is missing"},
    };
    for (const auto& c : cases) {
        Env env = database_env(target);
        env.insert({{"MAIN_DB_IS_PORT", "true"},
                    {"JWT_SECRET", kSecret},
                    {"JWT_TIME_TO_LIVE", "3600"},
                    {"MAIN_PORT", std::to_string(free_port())},
                    {"MAIN_MODE", "release"},
                    {"ACCESS_POLICY_FILE", "policy.json"}});
        // Constructed before the policy is written, because the file goes into this process's own
        // directory. The setting holds the bare name policy.json, which the expected message
        // repeats.
        ServiceProcess process(env);
        if (!c.file.empty()) write_file(process.dir() + "/policy.json", c.file);
        if (c.folder) std::filesystem::create_directory(process.dir() + "/policy.json");
        // The process is meant to end by itself, so it is run to its exit and not started like a
        // service.
        auto result = process.run({});
        EXPECT_EQ(result.exit_status, 1) << c.name;
        // Exactly one line break means that the operator gets one message, with no second error or
        // trace behind it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
            << c.name << result.err;
        EXPECT_NE(result.err.find("access policy policy.json: "), std::string::npos)
            << c.name << " " << result.err;
        EXPECT_NE(result.err.find(c.fault), std::string::npos) << c.name << " " << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessPolicy, ::testing::ValuesIn(kBackends), backend_name);
