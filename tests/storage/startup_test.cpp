// Start-up with each storage setting: the service binary, run in a scratch folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "doubles/service_account.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

const lw::doubles::TestServiceAccount& startup_test_account() {
    static const auto account = lw::doubles::make_service_account();
    return account;
}

Env service_env(const std::string& backend, int port) {
    return Env{{"MAIN_PORT", std::to_string(port)},
               {"MAIN_MODE", "release"},
               {"GCS_WHERE_FILE_STORED", backend},
               {"NAME_BUCKET", "lodgeway"},
               {"GCS_SERVICE_ACCOUNT_FILE_PATH", "uploader"}};
}

TEST(StorageStartup, BadClientSettingsEndStartUp) {
    std::string good = startup_test_account().key_file_json();
    auto without_key = nlohmann::json::parse(good);
    without_key.erase("private_key");
    auto broken_pem = nlohmann::json::parse(good);
    broken_pem["private_key"] =
        "-----BEGIN PRIVATE KEY-----\nnot base64!\n-----END PRIVATE KEY-----\n";
    struct Case {
        std::string backend;
        std::string key_file;  // empty: none written
        std::string endpoint;
        std::string message;
    };
    const Case cases[] = {
        {"gcs", "", "",
         "Error connecting to google storage: open public/template/uploader.json: No such file "
         "or directory"},
        {"gcs", "{not json", "",
         "Error connecting to google storage: public/template/uploader.json: the key file is not "
         "a JSON object"},
        {"gcs", without_key.dump(), "",
         "Error connecting to google storage: public/template/uploader.json: the key file has no "
         "private_key"},
        {"gcs", broken_pem.dump(), "",
         "Error connecting to google storage: public/template/uploader.json: the key file's "
         "private_key is not an RSA key in PEM form"},
        {"s3", "", "ftp://sgp1.digitaloceanspaces.com",
         "Error connecting to s3 do space: invalid endpoint \"ftp://sgp1.digitaloceanspaces.com\": "
         "scheme must be http or https"},
        {"s3", "", "", "Error connecting to s3 do space: invalid endpoint \"\": invalid host"},
    };
    for (const auto& c : cases) {
        Env env = service_env(c.backend, free_port());
        env["DO_ENDPOINT"] = c.endpoint;
        ServiceProcess p(env);
        if (!c.key_file.empty()) write_file(p.dir() + "/public/template/uploader.json", c.key_file);
        auto result = p.run({});
        EXPECT_EQ(result.exit_status, 1) << c.message;
        std::regex fatal_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(result.err, m, fatal_line)) << result.err;
        EXPECT_EQ(m[1].str(), c.message);
    }
}

TEST(StorageStartup, TheServiceStartsWithoutReachingAnyStore) {
    struct Case {
        std::string backend;
        Env extra;
        std::string expected_line;  // in standard output, once; empty: no warning at all
    };
    const Case cases[] = {
        {"s3",
         {{"DO_ENDPOINT", "http://localhost:1"}},
         "Warning: DO_REGION, DO_ACCESS_KEY, DO_SECRET_KEY empty: every upload to s3 will fail"},
        {"s3",
         {{"DO_ENDPOINT", "localhost:1"},
          {"DO_REGION", "sgp1"},
          {"DO_ACCESS_KEY", "k"},
          {"DO_SECRET_KEY", "s"}},
         ""},
        {"gcs",
         {{"GCS_TOKEN_URL", "http://127.0.0.1:" + std::to_string(free_port()) + "/token"}},
         ""},
        {"local", {}, ""},
        // A back end it does not know: nothing is stored, and the service still starts.
        {"ftp",
         {},
         "Warning: GCS_WHERE_FILE_STORED=\"ftp\": unknown storage back end: uploaded files are "
         "not stored, and /readyz says storage is not ok; accepted: gcs, s3 or local"},
    };
    for (const auto& c : cases) {
        Env env = service_env(c.backend, free_port());
        env.insert(c.extra.begin(), c.extra.end());
        ServiceProcess p(env);
        write_file(p.dir() + "/public/template/uploader.json",
                   startup_test_account().key_file_json());
        // A free port, retried when another process takes it first.
        ASSERT_TRUE(p.start()) << c.backend << ": " << p.err();
        int port = p.port();
        EXPECT_EQ(request(port, "GET", "/api/v1/").status, 200) << c.backend;
        EXPECT_EQ(p.stop(SIGTERM), 0);
        std::string out = p.out();
        if (c.expected_line.empty()) {
            EXPECT_EQ(out.find("Warning: DO_"), std::string::npos) << out;
        } else {
            auto first = out.find(c.expected_line + "\n");
            ASSERT_NE(first, std::string::npos) << out;
            EXPECT_EQ(out.find("Warning: DO_", first + 1), std::string::npos) << out;
        }
        EXPECT_EQ(p.err(), "") << c.backend;
    }
}

}  // namespace
