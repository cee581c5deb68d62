/*
 * Gives account tests a fixture that writes users, roles and access levels straight into the
 * database and then talks to services over HTTP. A test can start further services on the same
 * database with other settings and choose for each call the port and the token. All the request
 * helpers end in one sender, which returns the status, the parsed body and the raw text. Users are
 * linked to roles through an access level row, so the helpers create these in a fixed order.
 */
#pragma once
// Accounts over HTTP: users made straight in the database, more services on the same
// database with other settings, and calls without the fixture's token.
#include <chrono>

#include "accounts/login_records.hpp"
#include "accounts/passwords.hpp"
#include "accounts/user_store.hpp"
#include "api_fixture.hpp"
#include "store/record_ops.hpp"

namespace lw::test {

class AccountsTest : public ApiTest {
  protected:
    // Owns the process, so the service lives as long as this value; a default one has no process.
    struct Service {
        std::unique_ptr<ServiceProcess> process;
        int port = 0;
    };

    // Another service on the fixture's database, its settings changed by `changes` (an
    // empty value removes the setting).
    Service start_service(const Env& changes) {
        Service s;
        s.process = std::make_unique<ServiceProcess>(service_env(changes));
        // A function that returns a value cannot use a fatal assertion, so a failed start is
        // recorded and the caller still gets the Service.
        EXPECT_TRUE(s.process->start()) << s.process->err();
        s.port = s.process->port();
        return s;
    }

    // A call to `to_port` with `bearer` (none when empty).
    static Answer send(int to_port, const std::string& method, const std::string& path,
                       const std::string& body = "",
                       const std::string& content_type = "application/json",
                       const std::string& bearer = "") {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
        // A POST or PUT names its content type even with an empty body, while a GET or DELETE
        // without one sends no such header.
        if (!body.empty() || method == "POST" || method == "PUT")
            headers["Content-Type"] = content_type;
        auto reply = request(to_port, method, path, headers, body);
        // Parsing without exceptions turns a body that is not JSON into a discarded value, and the
        // raw text stays available for failure messages.
        return {reply.status, nlohmann::json::parse(reply.body, nullptr, false), reply.body};
    }

    Answer open_call(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::string& content_type = "application/json") {
        return send(port, method, path, body, content_type);
    }

    Answer login(const std::string& identifier, const std::string& password) {
        nlohmann::json body = {{"email", identifier}, {"password", password}};
        return open_call("POST", "/api/v1/auth/login", body.dump());
    }

    static std::string bearer_of(const Answer& a) {
        // Throws when the answer holds no token, so tests check the sign-in's status first.
        return a.body["data"]["access_token"].get<std::string>();
    }

    std::int64_t add_role(const std::string& name) {
        store::RolesTables role;
        role.nama = name;
        EXPECT_TRUE(store::insert_record(*db, role).ok());
        // The insert fills in the id the database gave, which is why the record is passed as a
        // variable.
        return role.id;
    }

    // A user with a hashed password and, when `role_id` is not 0, an access level of it.
    std::uint64_t add_user(const std::string& email, const std::string& password,
                           std::int64_t role_id, const std::string& phone = "") {
        store::UserTables user;
        user.email = email;
        user.no_hp = phone;
        user.nama = "User " + email;
        // An empty password is stored as it is, without a hash.
        if (!password.empty()) user.password = *accounts::HashPassword(password);
        auto inserted = accounts::InsertUser(user);
        EXPECT_TRUE(inserted.ok()) << inserted.error();
        if (role_id != 0) {
            store::AksesLevelTables level;
            // The user and the level point at each other, so it takes three steps: insert the
            // user, insert the level with the user's id, then write the level's id back to the
            // user.
            level.user_id = static_cast<std::int64_t>(inserted->id);
            level.role_id = role_id;
            level.tipe_akses = 2;
            EXPECT_TRUE(store::insert_record(*db, level).ok());
            set_access_level(inserted->id, level.id);
        }
        return inserted->id;
    }

    void set_access_level(std::uint64_t user_id, std::int64_t access_level_id) {
        EXPECT_TRUE(db->run({"UPDATE users SET akses_level_id = ? WHERE id = ?",
                             {store::Value{access_level_id}, store::Value{user_id}}})
                        .ok());
    }

    std::int64_t count(const std::string& table) {
        auto rows = db->run({"SELECT count(*) FROM " + table, {}});
        // A failed query gives -1, which no real count can equal.
        return rows ? store::cell_int(rows->rows[0][0]) : -1;
    }

    static std::int64_t unix_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // The answer with its members in the order they were sent.
    static nlohmann::ordered_json in_order(const Answer& a) {
        // The raw text is needed because the parsed body has already lost the order.
        return nlohmann::ordered_json::parse(a.raw, nullptr, false);
    }

    static std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
        std::vector<std::string> keys;
        for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
        return keys;
    }
};

}  // namespace lw::test
