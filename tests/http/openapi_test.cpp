// GET /openapi.json from the service binary: valid OpenAPI 3.1 by the npm validator that
// scripts/install-deps installs, and every route of the table in it with its method, guard
// and parameters.
#include <gtest/gtest.h>

#include <unistd.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;
using Json = nlohmann::json;

namespace {

// Gives each test its own service process and a freshly parsed copy of the document, since gtest
// builds a new fixture object per test. The unique_ptr keeps the process for the whole test, which
// matters to tests that later read its output or write into its folder.
class OpenApi : public ::testing::Test {
  protected:
    void SetUp() override {
        // Debug mode goes with the "[HTTP-debug]" start-up lines that
        // EveryRouteOfTheTableIsDescribed reads back from the process's output.
        service_ = started_service({{"MAIN_MODE", "debug"}});
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests use
        // service_ and doc_ without checking them again.
        ASSERT_NE(service_, nullptr);
        port_ = service_->port();
        reply_ = request(port_, "GET", "/openapi.json");
        ASSERT_EQ(reply_.status, 200);
        // Malformed JSON throws here, and gtest reports the exception as a failure of the test.
        doc_ = Json::parse(reply_.body);
    }

    // "/a/:id" -> "/a/{id}", as the document writes paths.
    static std::string document_path(const std::string& pattern) {
        // Both a ":name" and a "*name" segment become "{name}": "/api/v1/rooms/:id" gives
        // "/api/v1/rooms/{id}". Names are letters and underscores only, and a "*" with no name
        // after it stays as it is.
        return std::regex_replace(pattern, std::regex("[:*]([A-Za-z_]+)"), "{$1}");
    }

    // Looks an operation up by the method and pattern of the route table. The result refers into
    // doc_, or to a shared null value when the path or the method is absent, so callers check
    // is_object() before indexing: a const null throws when indexed by key.
    const Json& operation(const std::string& method, const std::string& pattern) {
        static const Json none;
        auto path = doc_["paths"].find(document_path(pattern));
        if (path == doc_["paths"].end()) return none;
        // The document keys its methods in lower case, so "GET" is looked up as "get".
        std::string lower = method;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        auto op = path->find(lower);
        // Both arms are lvalues, so this returns a reference into the document and not one to a
        // temporary copy.
        return op == path->end() ? none : *op;
    }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    HttpReply reply_;
    Json doc_;
};

TEST_F(OpenApi, ValidatesAgainstTheOpenApiSchema) {
    const std::string validator = std::string(LW_NPM_BIN) + "/validate-api";
    // A machine without the validator skips the test instead of failing it, and the message says
    // how to get the tool.
    if (access(validator.c_str(), X_OK) != 0)
        GTEST_SKIP() << validator << " missing: run scripts/install-deps";
    EXPECT_EQ(reply_.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(doc_["openapi"], "3.1.0");
    const std::string file = service_->dir() + "/openapi.json";
    write_file(file, reply_.body);
    const std::string report = service_->dir() + "/validation.txt";
    // The command runs through the shell, which sends both output streams to the report. A status
    // of 0 needs the validator to have started and to have found the document valid; otherwise the
    // report becomes the failure text.
    int status = std::system((validator + " " + file + " > " + report + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << read_file(report);
}

TEST_F(OpenApi, EveryRouteOfTheTableIsDescribed) {
    // The start-up listing names every registered route: "[HTTP-debug] GET /path --> Name".
    std::istringstream listing(service_->out());
    // The groups are method, pattern and handler name: "[HTTP-debug] GET /healthz --> Healthz"
    // yields "GET", "/healthz" and "Healthz". regex_match has to cover the whole line, so other
    // output of the service is passed over.
    std::regex line_re(R"(\[HTTP-debug\] (\S+)\s+(\S+) --> (.+))");
    // Handlers listed at start-up that the document is not asked to describe. They are matched by
    // the name after the arrow, so a new route of this kind needs its name here.
    std::set<std::string> not_in_table = {"template file", "favicon", "upload file", "Index"};
    std::set<std::string> operation_ids;
    int routes = 0;
    for (std::string line; std::getline(listing, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re) || not_in_table.count(m[3])) continue;
        // Counted so that the check at the end fails if no line matched, for instance after a
        // change of the listing's format. Without it the loop could pass having compared nothing.
        ++routes;
        SCOPED_TRACE(line);
        const Json& op = operation(m[1], m[2]);
        // Stops at the first undescribed route, because the lines below index into the operation.
        ASSERT_TRUE(op.is_object());
        std::string id = op["operationId"];
        // Only the start of the id has to be the handler's name. One handler serving two routes
        // can thus have two ids that differ in their endings, while the set below refuses an exact
        // repeat.
        EXPECT_EQ(id.substr(0, m[3].length()), m[3].str());
        EXPECT_TRUE(operation_ids.insert(id).second) << "operationId repeated: " << id;
        // A pattern with ":id" or a wildcard needs at least one parameter declared with "in":
        // "path". Patterns with neither skip this check.
        for (const auto& segment : {std::string(":id"), std::string("*")}) {
            if (m[2].str().find(segment) == std::string::npos) continue;
            bool has_path_parameter = false;
            for (const auto& p : op["parameters"]) has_path_parameter |= p["in"] == "path";
            EXPECT_TRUE(has_path_parameter);
        }
    }
    EXPECT_GT(routes, 0);
}

TEST_F(OpenApi, OperationsCarryGuardParametersAndRecords) {
    struct Case {
        // The path is written as the route table has it, with ":id"; operation() turns it into the
        // document's form.
        std::string method, path, operation_id, guard;  // guard: "" for none
        // Checked as a subset: a parameter the operation has beyond these does not fail the test.
        std::vector<std::string> query;                 // parameters that must be there
        std::string request_type;                       // a body media type that must be there
    };
    const Case cases[] = {
        {"POST", "/api/v1/auth/login", "Login", "", {}, "application/json"},
        {"GET", "/api/v1/auth/check_token", "CheckToken", "token", {}, ""},
        {"GET", "/api/v1/rooms/", "GetAllRooms", "login_record", {"page", "limit", "sort"}, ""},
        {"GET", "/api/v1/rooms/:id", "GetRoomById", "login_record", {}, ""},
        {"PUT", "/api/v1/rooms/:id", "UpdateRoom", "login_record", {}, "multipart/form-data"},
        {"POST",
         "/api/v1/prop/",
         "CreateProperties",
         "login_record",
         {},
         "application/x-www-form-urlencoded"},
        {"PUT",
         "/api/v1/payments/pop/:id",
         "UploadProofOfPayment",
         "login_record",
         {},
         "multipart/form-data"},
        {"GET", "/healthz", "Healthz", "", {}, ""},
        {"GET", "/readyz", "Readyz", "", {}, ""},
        {"GET", "/metrics", "ScrapeMetrics", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Json& op = operation(c.method, c.path);
        ASSERT_TRUE(op.is_object());
        EXPECT_EQ(op["operationId"], c.operation_id);
        if (c.guard.empty()) {
            // An explicit empty list matters in OpenAPI: it overrides a document-wide requirement,
            // where a missing key would inherit it.
            EXPECT_EQ(op["security"], Json::array());  // says it is open
        } else {
            EXPECT_EQ(op["x-guard"], c.guard);
            // Two entries in the list are alternatives, so a client may send the token as a bearer
            // header or in the query. One entry holding both names would demand both at once.
            EXPECT_EQ(op["security"], Json::parse(R"([{"bearerAuth":[]},{"tokenQuery":[]}])"));
        }
        std::set<std::string> query;
        // The key is optional, and a const Json must not be indexed by a key it lacks, so presence
        // is tested first.
        if (op.contains("parameters"))
            for (const auto& p : op["parameters"])
                if (p["in"] == "query") query.insert(p["name"].get<std::string>());
        for (const auto& name : c.query) EXPECT_TRUE(query.count(name)) << name;
        // An empty request_type means that this case makes no claim about a body, not that the
        // operation has none.
        if (!c.request_type.empty()) {
            EXPECT_TRUE(op["requestBody"]["content"].contains(c.request_type));
        }
    }
    // The definitions behind the two names that guarded operations refer to in their security
    // lists.
    const auto& schemes = doc_["components"]["securitySchemes"];
    EXPECT_EQ(schemes["bearerAuth"]["scheme"], "bearer");
    EXPECT_EQ(schemes["tokenQuery"]["in"], "query");
    EXPECT_EQ(schemes["tokenQuery"]["name"], "token");
}

TEST_F(OpenApi, RecordsHaveTheirJsonKeysTypesAndNulls) {
    const auto& schemas = doc_["components"]["schemas"];
    // The properties are read through const references below, which needs the record to be there.
    ASSERT_TRUE(schemas.contains("users"));
    const auto& user = schemas["users"]["properties"];
    EXPECT_EQ(user["id"]["type"], "integer");
    EXPECT_EQ(user["email"]["type"], "string");
    // OpenAPI 3.1 follows JSON Schema here: a nullable column is a list of types, not a "nullable"
    // flag. The comparison includes the order of the list.
    EXPECT_EQ(user["google_uid"]["type"], Json::parse(R"(["string","null"])"));
    EXPECT_EQ(user["created_at"]["format"], "date-time");
    EXPECT_FALSE(user.contains("password"));  // never written to answers
    // The list's filters come from the resource's filter table.
    const Json& list = operation("GET", "/api/v1/users/");
    std::set<std::string> names;
    for (const auto& p : list["parameters"]) names.insert(p["name"].get<std::string>());
    // Page, limit and sort would already make three names, so passing takes at least one more
    // parameter.
    EXPECT_GT(names.size(), 3u) << list.dump();
    // The list answer wraps its rows: meta and pagination are shared schemas, and data is an array
    // whose items are the users record checked above.
    const Json& envelope = list["responses"]["200"]["content"]["application/json"]["schema"];
    EXPECT_EQ(envelope["properties"]["meta"]["$ref"], "#/components/schemas/Meta");
    EXPECT_EQ(envelope["properties"]["pagination"]["$ref"],
              "#/components/schemas/PaginationDetails");
    EXPECT_EQ(envelope["properties"]["data"]["items"]["$ref"], "#/components/schemas/users");
}

// Every operation that takes a body declares its fields; the fields the service sets itself
// are read-only in answers and absent from bodies.
TEST_F(OpenApi, EveryBodyHasASchemaAndManagedFieldsAreReadOnly) {
    int bodies = 0;
    for (const auto& [path, operations] : doc_["paths"].items()) {
        // The keys are the document's lower-case methods, hence the comparison with "post" and
        // "put" below. Other methods are not examined for a body.
        for (const auto& [method, op] : operations.items()) {
            // Logging out reads the token alone.
            if ((method != "post" && method != "put") || op["operationId"] == "LogOut") continue;
            SCOPED_TRACE(method + " " + path);
            ASSERT_TRUE(op.contains("requestBody"));
            ++bodies;
            // An operation may offer several media types, and each has to describe its own fields.
            for (const auto& [type, content] : op["requestBody"]["content"].items()) {
                const Json& properties = content["schema"]["properties"];
                EXPECT_FALSE(properties.empty()) << type;
                for (const char* managed : {"id", "created_at", "updated_at", "deleted_at"})
                    EXPECT_FALSE(properties.contains(managed)) << type << " offers " << managed;
            }
        }
    }
    // Keeps the loops above from passing on a document in which no body was found.
    EXPECT_GT(bodies, 0);
    const auto& schemas = doc_["components"]["schemas"];
    for (const char* record : {"users", "orders", "properties", "payments"}) {
        SCOPED_TRACE(record);
        const Json& schema = schemas[record];
        EXPECT_EQ(schema["properties"]["id"]["readOnly"], true);
        EXPECT_EQ(schema["properties"]["created_at"]["readOnly"], true);
        std::set<std::string> required(schema["required"].begin(), schema["required"].end());
        // Each property must also be listed as required. A field that can be empty is still
        // written, as null, so its type says so and not its absence from the required list.
        for (const auto& [key, field] : schema["properties"].items())
            EXPECT_TRUE(required.count(key)) << key << " is always written";
    }
}

// What each bespoke handler and each resource answer carries, and how each date is read.
TEST_F(OpenApi, AnswersCarryTheirRealKeysAndDatesTheirForms) {
    // Follows one reference by its last segment: "#/components/schemas/users" is looked up as
    // "users". An inline schema comes back unchanged. The explicit return type keeps the result a
    // reference into doc_; plain deduction would copy it.
    auto schema_of = [&](const Json& schema) -> const Json& {
        if (!schema.contains("$ref")) return schema;
        std::string name = schema["$ref"];
        return doc_["components"]["schemas"][name.substr(name.rfind('/') + 1)];
    };
    // Steps from an operation to the schema of "data" in its 200 JSON answer, resolving a
    // reference on the way. Callers thus see the same shape whether the record is inline or
    // shared.
    auto data_of = [&](const std::string& method, const std::string& path) -> const Json& {
        const Json& envelope =
            operation(method, path)["responses"]["200"]["content"]["application/json"]["schema"];
        return schema_of(envelope["properties"]["data"]);
    };
    // Collects the top-level property names only; nested objects count as one key and are not
    // entered.
    auto keys_of = [](const Json& schema) {
        std::set<std::string> keys;
        for (const auto& [key, value] : schema["properties"].items()) keys.insert(key);
        return keys;
    };
    struct Case {
        std::string method, path;
        std::vector<std::string> keys;  // data must have these
    };
    const Case cases[] = {
        {"POST",
         "/api/v1/auth/login",
         {"access_token", "token_type", "expires_in", "user", "akses_level"}},
        {"POST", "/api/v1/auth/login_with_google", {"access_token", "user", "akses_level"}},
        {"GET", "/api/v1/auth/refresh_token", {"access_token", "token_type", "expires_in"}},
        {"GET", "/api/v1/prop/:id", {"title", "user", "gambar", "price"}},
        {"GET", "/api/v1/rooms/:id", {"room_number", "gambar", "price"}},
        {"GET", "/api/v1/pricing/:id", {"properties", "room", "room_service"}},
        {"GET", "/api/v1/orders/:id", {"user", "property", "room", "tenant"}},
        {"GET", "/api/v1/users/:id", {"email", "akses_level"}},
        {"GET", "/api/v1/akses_level/:id", {"user", "role"}},
        {"POST", "/api/v1/auth/register", {"email", "akses_level_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto keys = keys_of(data_of(c.method, c.path));
        for (const auto& key : c.keys) EXPECT_TRUE(keys.count(key)) << key;
    }
    const Json& orders = data_of("GET", "/api/v1/orders/");
    // In a list answer data is an array, so the keys sit one level down, in the items, which may
    // be a reference themselves.
    auto row_keys = keys_of(schema_of(orders["items"]));
    for (const char* key : {"user_nama", "property_title", "room_number", "tenant_nama"})
        EXPECT_TRUE(row_keys.count(key)) << key;
    // The login answer nests the role inside akses_level. The outer reference is resolved, but the
    // role's own is compared as text, because its target is the point of the check.
    EXPECT_EQ(schema_of(data_of(
                  "POST",
                  "/api/v1/auth/login")["properties"]["akses_level"])["properties"]["role"]["$ref"],
              "#/components/schemas/m_roles");
    // An answer that carries no data still declares the key, with the type null.
    EXPECT_EQ(data_of("PUT", "/api/v1/payments/pop/:id"), Json::parse(R"({"type":"null"})"));
    EXPECT_TRUE(operation("GET", "/readyz")["responses"].contains("503"));

    // A single record's answer has no page.
    const Json& read = operation("GET", "/api/v1/orders/:id");
    EXPECT_EQ(read["responses"]["200"]["content"]["application/json"]["schema"]["properties"]
                  ["pagination"],
              Json::parse(R"({"type":"null"})"));

    // Finds the schema of one body field. The media type is a parameter because the same lookup
    // serves JSON bodies and register's multipart form.
    auto body_field = [&](const std::string& method, const std::string& path,
                          const std::string& type, const std::string& key) -> const Json& {
        return operation(method, path)["requestBody"]["content"][type]["schema"]["properties"][key];
    };
    // Each case pairs a text the field's pattern must match with one it must not. The forms differ
    // by route: creating an order takes "2025-01-02 10:00:00" and refuses "2025-01-02T10:00:00Z",
    // while creating a room move does the reverse.
    struct DateCase {
        std::string method, path, key, accepted, refused;
    };
    const DateCase dates[] = {
        {"POST", "/api/v1/orders/", "start_date", "2025-01-02 10:00:00", "2025-01-02T10:00:00Z"},
        {"PUT", "/api/v1/orders/:id", "end_date", "2025-01-02 9:00:00.5", "2025-01-02"},
        {"POST", "/api/v1/payments/", "payment_date", "2025-01-02 10:00:00",
         "2025-01-02T10:00:00Z"},
        {"POST", "/api/v1/room_moves/", "move_date", "2025-01-02T10:00:00Z", "2025-01-02 10:00:00"},
        {"PUT", "/api/v1/room_moves/:id", "move_date", "2025-01-02T10:00:00+07:00", "02/01/2025"},
        {"PUT", "/api/v1/room_moves/:id", "move_date", "2025-01-02 10:00:00", "tomorrow"},
    };
    for (const auto& d : dates) {
        SCOPED_TRACE(d.method + " " + d.path + " " + d.key);
        const Json& field = body_field(d.method, d.path, "application/json", d.key);
        ASSERT_TRUE(field.contains("pattern")) << field.dump();
        // value() supplies "" for a missing key, so an absent description fails just as an empty
        // one does.
        EXPECT_FALSE(field.value("description", "").empty());
        std::regex pattern(field["pattern"].get<std::string>(), std::regex::ECMAScript);
        // JSON Schema patterns are unanchored, which regex_search reproduces. A refusal therefore
        // depends on anchors in the pattern itself: "2025-01-02" has to fail for end_date although
        // it begins like the accepted "2025-01-02 9:00:00.5".
        EXPECT_TRUE(std::regex_search(d.accepted, pattern)) << d.accepted;
        EXPECT_FALSE(std::regex_search(d.refused, pattern)) << d.refused;
    }
    // Register's photo is a file part; sign-in names what it needs.
    EXPECT_EQ(
        body_field("POST", "/api/v1/auth/register", "multipart/form-data", "uphoto")["format"],
        "binary");
    const Json& login = operation("POST", "/api/v1/auth/login")["requestBody"]["content"];
    // JSON arrays compare in order, so swapping the two names in the document would fail this.
    EXPECT_EQ(login["application/json"]["schema"]["required"],
              Json::parse(R"(["email","password"])"));
}

// Both linters client developers run, with their recommended rules: no error and no warning.
// Each ruleset file beside this test turns off the one rule the routes' real spelling breaks.
TEST_F(OpenApi, LintsCleanUnderRedoclyAndSpectral) {
    const std::string bin = LW_NPM_BIN, rules = LW_LINT_RULES;
    // Both tools are looked for before either runs, so a partial installation skips the test as a
    // whole.
    for (const char* tool : {"redocly", "spectral"}) {
        if (access((bin + "/" + tool).c_str(), X_OK) != 0)
            GTEST_SKIP() << tool << " missing: run scripts/install-deps";
    }
    const std::string file = service_->dir() + "/openapi.json";
    write_file(file, reply_.body);
    const std::string report = service_->dir() + "/lint.json";
    // No telemetry or update check: CI has no network.
    std::string redocly = "REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true node " + bin +
                          "/redocly lint --config " + rules + "/redocly.yaml --format json " +
                          file + " > " + report + " 2>/dev/null";
    // The exit status is left aside, since the verdict is read from the report. Standard error is
    // dropped in the command so that it cannot mix with the JSON.
    std::system(redocly.c_str());
    // With exceptions off, unreadable text gives a discarded value. That is not an object, so the
    // next line fails and prints what the tool really wrote.
    Json found = Json::parse(read_file(report), nullptr, false);
    ASSERT_TRUE(found.is_object()) << read_file(report);
    EXPECT_EQ(found["totals"]["errors"], 0) << found["problems"].dump(1);
    EXPECT_EQ(found["totals"]["warnings"], 0) << found["problems"].dump(1);

    // Reuses the report path. This is possible because the first tool's findings are already
    // parsed into their own value.
    std::string spectral = "node " + bin + "/spectral lint --ruleset " + rules +
                           "/spectral.yaml --format json --quiet " + file + " > " + report +
                           " 2>/dev/null";
    std::system(spectral.c_str());
    Json results = Json::parse(read_file(report), nullptr, false);
    // Spectral's report is a bare array of findings, without the totals object read above.
    ASSERT_TRUE(results.is_array()) << read_file(report);
    Json failures = Json::array();
    for (const auto& r : results) {
        // Milder findings, 2 and up, are let through; only those kept here appear in the failure
        // text.
        if (r["severity"].get<int>() <= 1) failures.push_back(r);  // 0 error, 1 warning
    }
    EXPECT_TRUE(failures.empty()) << failures.dump(1);
}

// Every operation declares what it can answer: 400 with the real envelope and its texts, 401
// and 403 by its guard, 429 where attempts are counted, 503 with Retry-After everywhere, and
// X-Request-Id on each.
TEST_F(OpenApi, EveryAnswerIsDeclared) {
    // The counterpart of schema_of for answers: a shared answer is looked up under
    // components/responses by the last segment of its reference, and an inline one is returned as
    // it is.
    auto resolved = [&](const Json& answer) -> const Json& {
        if (!answer.contains("$ref")) return answer;
        std::string name = answer["$ref"];
        return doc_["components"]["responses"][name.substr(name.rfind('/') + 1)];
    };
    // Gathers the message texts of an answer from both places OpenAPI allows, a single "example"
    // or a map of named "examples", so the checks do not depend on which form was written.
    auto messages = [&](const Json& answer) {
        std::set<std::string> texts;
        const Json& content = resolved(answer)["content"]["application/json"];
        if (content.contains("example")) texts.insert(content["example"]["meta"]["message"]);
        // An absent map becomes an empty object, so the loop below simply has nothing to visit.
        const Json examples = content.value("examples", Json::object());
        for (const auto& [name, example] : examples.items())
            texts.insert(example["value"]["meta"]["message"]);
        return texts;
    };
    int operations = 0;
    for (const auto& [path, methods] : doc_["paths"].items()) {
        for (const auto& [method, op] : methods.items()) {
            SCOPED_TRACE(method + " " + path);
            ++operations;
            const Json& responses = op["responses"];
            // A catch-all "default" would leave clients without the exact statuses, so each one
            // has to be listed by its number.
            EXPECT_FALSE(responses.contains("default"));
            // A summary that merely repeats the operation's id tells a reader nothing new.
            EXPECT_NE(op["summary"], op["operationId"]);
            EXPECT_FALSE(op.value("description", "").empty());
            for (const auto& [status, answer] : responses.items())
                EXPECT_TRUE(resolved(answer)["headers"].contains("X-Request-Id")) << status;
            ASSERT_TRUE(responses.contains("400"));
            EXPECT_TRUE(messages(responses["400"]).count("request body too large"));
            EXPECT_TRUE(resolved(responses["503"])["headers"].contains("Retry-After"));
            // An operation without x-guard gives "", and the comparisons below use that as the
            // mark of an open route.
            const std::string guard = op.value("x-guard", "");
            // Equality checks both directions, so a surplus status fails as a missing one does.
            // Guard "token" needs 401 and no 403, "login_record" needs both, and an open route has
            // neither.
            EXPECT_EQ(responses.contains("401"), !guard.empty());
            EXPECT_EQ(responses.contains("403"), guard == "login_record");
            // An empty security list has to appear exactly on the open routes: on a guarded one it
            // would announce free access.
            EXPECT_EQ(op.contains("security") && op["security"].empty(), guard.empty());
        }
    }
    // A floor and not an exact count: routes can be added freely, but losing a large part of the
    // document is noticed.
    EXPECT_GT(operations, 80);
    struct Case {
        std::string method, path;
        std::vector<std::string> texts;  // the 400 answer's examples include these
        bool throttled;
    };
    const Case cases[] = {
        {"POST", "/api/v1/auth/login", {"password is incorrect", "Data tidak ditemukan"}, true},
        {"POST", "/api/v1/auth/forgot_password", {}, true},
        {"POST", "/api/v1/auth/register", {}, true},
        {"GET", "/api/v1/orders/:id", {"Data tidak ditemukan", "Invalid ID format"}, false},
        {"GET", "/api/v1/orders/", {"Gagal mengambil data"}, false},
        {"POST",
         "/api/v1/gambars/",
         {"file extension not allowed, only .png, .jpg, and .jpeg are allowed",
          "file size too large, maximum allowed is 10 MB"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Json& op = operation(c.method, c.path);
        auto texts = messages(op["responses"]["400"]);
        for (const auto& text : c.texts) EXPECT_TRUE(texts.count(text)) << text;
        // Fatal and checked both ways: the next step indexes the 429 answer, and a route that is
        // not throttled must not declare one.
        ASSERT_EQ(op["responses"].contains("429"), c.throttled);
        if (c.throttled) {
            EXPECT_TRUE(resolved(op["responses"]["429"])["headers"].contains("Retry-After"));
        }
    }
    // A failed list answers an empty page; every other error a null one.
    const Json& list_failure =
        operation("GET", "/api/v1/orders/")["responses"]["400"]["content"]["application/json"]
                                           ["examples"]["gagal_mengambil_data"];
    // Compared with an empty array here and with JSON null below; the two are different values to
    // a client.
    EXPECT_EQ(list_failure["value"]["pagination"], Json::array());
    EXPECT_EQ(doc_["components"]["schemas"]["ErrorEnvelope"]["example"]["pagination"], nullptr);
}

TEST_F(OpenApi, DocumentNamesItsServersTagsVersionAndLicense) {
    EXPECT_EQ(doc_["info"]["version"], LW_PROJECT_VERSION);
    EXPECT_FALSE(doc_["info"]["license"].value("name", "").empty());
    // Element 0 is read next, so an empty list has to stop the test here.
    ASSERT_FALSE(doc_["servers"].empty());
    // A relative URL resolves against the address the document was fetched from, so it fits
    // whatever host and port the service runs on.
    EXPECT_EQ(doc_["servers"][0]["url"], "/");
    std::set<std::string> tags;
    for (const auto& tag : doc_["tags"]) {
        EXPECT_FALSE(tag.value("description", "").empty()) << tag.dump();
        tags.insert(tag["name"].get<std::string>());
    }
    // Each tag used by an operation must be among those declared, which were just checked to have
    // a description. A misspelt tag fails here with its method and path.
    for (const auto& [path, methods] : doc_["paths"].items())
        for (const auto& [method, op] : methods.items())
            for (const auto& tag : op["tags"])
                EXPECT_TRUE(tags.count(tag)) << method << " " << path;
    // Summaries in words; the rules a client meets are in the descriptions.
    EXPECT_EQ(operation("GET", "/api/v1/prop/")["summary"], "List properties");
    EXPECT_EQ(operation("POST", "/api/v1/auth/register")["summary"], "Register an account");
    // Looks for a short phrase only, so the rest of the description can be reworded without
    // touching the test.
    EXPECT_NE(operation("POST", "/api/v1/auth/login")["description"].get<std::string>().find(
                  "earlier logins"),
              std::string::npos);
    EXPECT_NE(
        operation("POST", "/api/v1/gambars/")["description"].get<std::string>().find("\"blob\""),
        std::string::npos);
    EXPECT_NE(operation("POST", "/api/v1/orders/")["description"].get<std::string>().find(
                  "`start_date` is read as"),
              std::string::npos);
}

// MAIN_CLIENT_ORIGIN is the second server; the document has an ETag that answers 304.
TEST(OpenApiServing, ConfiguredOriginAndETag) {
    // Starts its own process instead of using the fixture, because the setting has to be in the
    // environment at start-up.
    auto service = started_service({{"MAIN_CLIENT_ORIGIN", "https://api.example.com"}});
    ASSERT_NE(service, nullptr);
    auto first = request(service->port(), "GET", "/openapi.json");
    ASSERT_EQ(first.status, 200);
    Json doc = Json::parse(first.body);
    // Index 1, as the relative "/" keeps the first place.
    EXPECT_EQ(doc["servers"][1]["url"], "https://api.example.com");
    const std::string etag = first.header("etag");
    ASSERT_FALSE(etag.empty());
    // Sends back the tag just received. The 304 must carry no body but repeat the ETag.
    auto again = request(service->port(), "GET", "/openapi.json", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.header("etag"), etag);
    // A tag that does not match gets the full document again. Comparing it with the first body
    // also shows that the text is the same from one request to the next, as a reusable ETag needs.
    auto other = request(service->port(), "GET", "/openapi.json", {{"If-None-Match", "\"x\""}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, first.body);
}

TEST(OpenApiSwitch, DocsCanBeSwitchedOff) {
    // The switch is read from the environment, so this needs a separate process; the path then
    // answers like one that does not exist.
    auto service = started_service({{"DOCS_ENABLED", "false"}});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(request(service->port(), "GET", "/openapi.json").status, 404);
}

}  // namespace
