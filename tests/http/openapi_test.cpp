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

class OpenApi : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = started_service({{"MAIN_MODE", "debug"}});
        ASSERT_NE(service_, nullptr);
        port_ = service_->port();
        reply_ = request(port_, "GET", "/openapi.json");
        ASSERT_EQ(reply_.status, 200);
        doc_ = Json::parse(reply_.body);
    }

    // "/a/:id" -> "/a/{id}", as the document writes paths.
    static std::string document_path(const std::string& pattern) {
        return std::regex_replace(pattern, std::regex("[:*]([A-Za-z_]+)"), "{$1}");
    }

    const Json& operation(const std::string& method, const std::string& pattern) {
        static const Json none;
        auto path = doc_["paths"].find(document_path(pattern));
        if (path == doc_["paths"].end()) return none;
        std::string lower = method;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        auto op = path->find(lower);
        return op == path->end() ? none : *op;
    }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    HttpReply reply_;
    Json doc_;
};

TEST_F(OpenApi, ValidatesAgainstTheOpenApiSchema) {
    const std::string validator = LW_OPENAPI_VALIDATOR;
    if (access(validator.c_str(), X_OK) != 0)
        GTEST_SKIP() << validator << " missing: run scripts/install-deps";
    EXPECT_EQ(reply_.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(doc_["openapi"], "3.1.0");
    const std::string file = service_->dir() + "/openapi.json";
    write_file(file, reply_.body);
    const std::string report = service_->dir() + "/validation.txt";
    int status = std::system((validator + " " + file + " > " + report + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << read_file(report);
}

TEST_F(OpenApi, EveryRouteOfTheTableIsDescribed) {
    // The start-up listing names every registered route: "[HTTP-debug] GET /path --> Name".
    std::istringstream listing(service_->out());
    std::regex line_re(R"(\[HTTP-debug\] (\S+)\s+(\S+) --> (.+))");
    std::set<std::string> not_in_table = {"template file", "favicon", "upload file", "Index"};
    std::set<std::string> operation_ids;
    int routes = 0;
    for (std::string line; std::getline(listing, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re) || not_in_table.count(m[3])) continue;
        ++routes;
        SCOPED_TRACE(line);
        const Json& op = operation(m[1], m[2]);
        ASSERT_TRUE(op.is_object());
        std::string id = op["operationId"];
        EXPECT_EQ(id.substr(0, m[3].length()), m[3].str());
        EXPECT_TRUE(operation_ids.insert(id).second) << "operationId repeated: " << id;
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
        std::string method, path, operation_id, guard;  // guard: "" for none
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
            EXPECT_FALSE(op.contains("security"));
        } else {
            EXPECT_EQ(op["x-guard"], c.guard);
            EXPECT_EQ(op["security"], Json::parse(R"([{"bearerAuth":[]},{"tokenQuery":[]}])"));
        }
        std::set<std::string> query;
        if (op.contains("parameters"))
            for (const auto& p : op["parameters"])
                if (p["in"] == "query") query.insert(p["name"].get<std::string>());
        for (const auto& name : c.query) EXPECT_TRUE(query.count(name)) << name;
        if (!c.request_type.empty()) {
            EXPECT_TRUE(op["requestBody"]["content"].contains(c.request_type));
        }
    }
    const auto& schemes = doc_["components"]["securitySchemes"];
    EXPECT_EQ(schemes["bearerAuth"]["scheme"], "bearer");
    EXPECT_EQ(schemes["tokenQuery"]["in"], "query");
    EXPECT_EQ(schemes["tokenQuery"]["name"], "token");
}

TEST_F(OpenApi, RecordsHaveTheirJsonKeysTypesAndNulls) {
    const auto& schemas = doc_["components"]["schemas"];
    ASSERT_TRUE(schemas.contains("users"));
    const auto& user = schemas["users"]["properties"];
    EXPECT_EQ(user["id"]["type"], "integer");
    EXPECT_EQ(user["email"]["type"], "string");
    EXPECT_EQ(user["google_uid"]["type"], Json::parse(R"(["string","null"])"));
    EXPECT_EQ(user["created_at"]["format"], "date-time");
    EXPECT_FALSE(user.contains("password"));  // never written to answers
    // The list's filters come from the resource's filter table.
    const Json& list = operation("GET", "/api/v1/users/");
    std::set<std::string> names;
    for (const auto& p : list["parameters"]) names.insert(p["name"].get<std::string>());
    EXPECT_GT(names.size(), 3u) << list.dump();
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
        for (const auto& [method, op] : operations.items()) {
            // Logging out reads the token alone.
            if ((method != "post" && method != "put") || op["operationId"] == "LogOut") continue;
            SCOPED_TRACE(method + " " + path);
            ASSERT_TRUE(op.contains("requestBody"));
            ++bodies;
            for (const auto& [type, content] : op["requestBody"]["content"].items()) {
                const Json& properties = content["schema"]["properties"];
                EXPECT_FALSE(properties.empty()) << type;
                for (const char* managed : {"id", "created_at", "updated_at", "deleted_at"})
                    EXPECT_FALSE(properties.contains(managed)) << type << " offers " << managed;
            }
        }
    }
    EXPECT_GT(bodies, 0);
    const auto& schemas = doc_["components"]["schemas"];
    for (const char* record : {"users", "orders", "properties", "payments"}) {
        SCOPED_TRACE(record);
        const Json& schema = schemas[record];
        EXPECT_EQ(schema["properties"]["id"]["readOnly"], true);
        EXPECT_EQ(schema["properties"]["created_at"]["readOnly"], true);
        std::set<std::string> required(schema["required"].begin(), schema["required"].end());
        for (const auto& [key, field] : schema["properties"].items())
            EXPECT_TRUE(required.count(key)) << key << " is always written";
    }
}

// What each bespoke handler and each resource answer carries, and how each date is read.
TEST_F(OpenApi, AnswersCarryTheirRealKeysAndDatesTheirForms) {
    auto schema_of = [&](const Json& schema) -> const Json& {
        if (!schema.contains("$ref")) return schema;
        std::string name = schema["$ref"];
        return doc_["components"]["schemas"][name.substr(name.rfind('/') + 1)];
    };
    auto data_of = [&](const std::string& method, const std::string& path) -> const Json& {
        const Json& envelope =
            operation(method, path)["responses"]["200"]["content"]["application/json"]["schema"];
        return schema_of(envelope["properties"]["data"]);
    };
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
    auto row_keys = keys_of(schema_of(orders["items"]));
    for (const char* key : {"user_nama", "property_title", "room_number", "tenant_nama"})
        EXPECT_TRUE(row_keys.count(key)) << key;
    EXPECT_EQ(schema_of(data_of(
                  "POST",
                  "/api/v1/auth/login")["properties"]["akses_level"])["properties"]["role"]["$ref"],
              "#/components/schemas/m_roles");
    EXPECT_EQ(data_of("PUT", "/api/v1/payments/pop/:id"), Json::parse(R"({"type":"null"})"));
    EXPECT_TRUE(operation("GET", "/readyz")["responses"].contains("503"));

    // A single record's answer has no page.
    const Json& read = operation("GET", "/api/v1/orders/:id");
    EXPECT_EQ(read["responses"]["200"]["content"]["application/json"]["schema"]["properties"]
                  ["pagination"],
              Json::parse(R"({"type":"null"})"));

    auto body_field = [&](const std::string& method, const std::string& path,
                          const std::string& type, const std::string& key) -> const Json& {
        return operation(method, path)["requestBody"]["content"][type]["schema"]["properties"][key];
    };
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
        EXPECT_FALSE(field.value("description", "").empty());
        std::regex pattern(field["pattern"].get<std::string>(), std::regex::ECMAScript);
        EXPECT_TRUE(std::regex_search(d.accepted, pattern)) << d.accepted;
        EXPECT_FALSE(std::regex_search(d.refused, pattern)) << d.refused;
    }
    // Register's photo is a file part; sign-in names what it needs.
    EXPECT_EQ(
        body_field("POST", "/api/v1/auth/register", "multipart/form-data", "uphoto")["format"],
        "binary");
    const Json& login = operation("POST", "/api/v1/auth/login")["requestBody"]["content"];
    EXPECT_EQ(login["application/json"]["schema"]["required"],
              Json::parse(R"(["email","password"])"));
}

TEST(OpenApiSwitch, DocsCanBeSwitchedOff) {
    auto service = started_service({{"DOCS_ENABLED", "false"}});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(request(service->port(), "GET", "/openapi.json").status, 404);
}

}  // namespace
