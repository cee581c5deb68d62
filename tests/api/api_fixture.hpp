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
        for (const auto& t : store::all_tables()) ASSERT_TRUE(store::migrate_table(*db, t).ok());
        store::set_model(db);
        config::Settings s;
        s.jwt_secret = kSecret;
        s.jwt_time_to_live = "3600";
        config::replace_settings(s);
        auto login = accounts::CreateAuth(1);
        ASSERT_TRUE(login.ok()) << login.error();
        auth = {login->auth_uuid, login->user_id};
        token = *accounts::CreateToken(login->auth_uuid, login->user_id);

        port = free_port();
        Env env = database_env(target);
        env.insert({{"MAIN_DB_IS_PORT", "true"},
                    {"JWT_SECRET", kSecret},
                    {"JWT_TIME_TO_LIVE", "3600"},
                    {"MAIN_PORT", std::to_string(port)},
                    {"MAIN_MODE", "release"},
                    {"MAIN_CLIENT_ORIGIN", "http://app"}});
        for (auto& [name, value] : extra_env()) env[name] = value;
        service = std::make_unique<ServiceProcess>(env);
        ASSERT_TRUE(service->start(port)) << service->err();
    }

    // Settings a suite adds to the service's environment.
    virtual Env extra_env() const { return {}; }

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

    TestDatabase target;
    std::shared_ptr<store::Database> db;
    accounts::AuthDetails auth;
    std::string token;
    int port = 0;
    std::unique_ptr<ServiceProcess> service;
};

}  // namespace lw::test
