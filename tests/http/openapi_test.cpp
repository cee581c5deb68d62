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
    EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["allOf"][0]["$ref"],
              "#/components/schemas/Envelope");
}

TEST(OpenApiSwitch, DocsCanBeSwitchedOff) {
    auto service = started_service({{"DOCS_ENABLED", "false"}});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(request(service->port(), "GET", "/openapi.json").status, 404);
}

}  // namespace
