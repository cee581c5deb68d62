#pragma once
// The service binary on a fresh, migrated database of each backend, with a signed-in
// caller's token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/login_records.hpp"
#include "config/settings.hpp"
#include "store/migrate.hpp"
#include "store/model.hpp"
#include "store/tables.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/signed_in.hpp"
#include "support/test_databases.hpp"

namespace lw::test {

inline constexpr const char* kSecret = "test-signing-key";

class ApiTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto fresh = fresh_database_for_current_test(GetParam());
        if (!fresh) return skip_without_server(GetParam());
        target = *fresh;
        db = connect(target);
        ASSERT_NE(db, nullptr);
        auto caller = prepare_signed_in(db, kSecret);
        ASSERT_TRUE(caller.ok()) << caller.error();
        auth = caller->auth;
        token = caller->token;

        // The port comes first: a suite's settings may name the service's own address. Another
        // process may take it before the service binds it; then another port is tried.
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            port = free_port();
            Env env = service_env(extra_env());
            env["MAIN_PORT"] = std::to_string(port);
            service = std::make_unique<ServiceProcess>(env);
            started = service->start(port);
        }
        ASSERT_TRUE(started) << service->err();
    }

    // Settings a suite adds to the service's environment.
    virtual Env extra_env() const { return {}; }

    // The environment of a service on the fixture's database and token key, its settings
    // changed by `changes` (an empty value removes the setting).
    Env service_env(const Env& changes) const {
        Env env = database_env(target);
        env.insert({{"MAIN_DB_IS_PORT", "true"},
                    {"JWT_SECRET", kSecret},
                    {"JWT_TIME_TO_LIVE", "3600"},
                    {"MAIN_MODE", "release"},
                    {"MAIN_CLIENT_ORIGIN", "http://app"}});
        for (const auto& [name, value] : changes) {
            if (value.empty()) {
                env.erase(name);
            } else {
                env[name] = value;
            }
        }
        return env;
    }

    void TearDown() override {
        store::set_model(nullptr);
        config::replace_settings({});
    }

    struct Answer {
        int status = 0;
        nlohmann::json body;
        std::string raw;
    };

    Answer call(const std::string& method, const std::string& target_path,
                const std::string& body = "",
                const std::string& content_type = "application/json") {
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token}};
        if (!body.empty() || method == "POST" || method == "PUT")
            headers["Content-Type"] = content_type;
        auto reply = request(port, method, target_path, headers, body);
        Answer a{reply.status, nlohmann::json::parse(reply.body, nullptr, false), reply.body};
        return a;
    }

    static std::string message(const Answer& a) {
        return a.body["meta"]["message"].get<std::string>();
    }

    // A list that could not be read: 400 "Gagal mengambil data", an empty pagination, no data.
    static void expect_list_failure(const Answer& a, const std::string& label) {
        EXPECT_EQ(a.status, 400) << label << " " << a.raw;
        EXPECT_EQ(a.body["meta"]["message"], "Gagal mengambil data") << label;
        EXPECT_EQ(a.body["pagination"], nlohmann::json::array()) << label;
        EXPECT_EQ(a.body["data"], nullptr) << label;
    }

    TestDatabase target;
    std::shared_ptr<store::Database> db;
    accounts::AuthDetails auth;
    std::string token;
    int port = 0;
    std::unique_ptr<ServiceProcess> service;
};

}  // namespace lw::test
