// Many clients acting on one record at the same moment, over HTTP on each backend: where only
// one of them can succeed, only one is told it did, and nothing is left behind by the others.
#include <latch>
#include <thread>

#include "accounts_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

constexpr int kRounds = 3;

}  // namespace

class Races : public AccountsTest {
  protected:
    // `clients` calls of `call` released together; the answers in client order.
    template <class Call>
    static std::vector<Answer> all_at_once(int clients, Call call) {
        std::vector<Answer> answers(clients);
        std::latch start(clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = call();
            });
        }
        for (auto& t : threads) t.join();
        return answers;
    }

    static int with_status(const std::vector<Answer>& answers, int status) {
        return static_cast<int>(std::count_if(answers.begin(), answers.end(),
                                              [&](const Answer& a) { return a.status == status; }));
    }

    std::int64_t logins_of(std::uint64_t user_id) {
        auto rows = db->run(
            {"SELECT count(*) FROM login_auths WHERE user_id = ?", {store::Value{user_id}}});
        return rows ? store::cell_int(rows->rows[0][0]) : -1;
    }

    int check(const std::string& bearer) {
        return send(port, "GET", "/api/v1/auth/check_token", "", "", bearer).status;
    }
};

TEST_P(Races, OneTokenIsRefreshedOrLoggedOutOnce) {
    std::uint64_t id = add_user("ani@mail.test", "rahasia", add_role("Admin"));
    std::string bearer = bearer_of(login("ani@mail.test", "rahasia"));
    for (int round = 0; round < kRounds; ++round) {
        auto answers = all_at_once(
            20, [&] { return send(port, "GET", "/api/v1/auth/refresh_token", "", "", bearer); });
        ASSERT_EQ(with_status(answers, 200), 1) << "round " << round;
        EXPECT_EQ(with_status(answers, 401), 19) << "round " << round;
        // The losers' new login records are gone again: one login, and it is the winner's.
        EXPECT_EQ(logins_of(id), 1) << "round " << round;
        auto winner = std::find_if(answers.begin(), answers.end(),
                                   [](const Answer& a) { return a.status == 200; });
        EXPECT_EQ(check(bearer), 401);
        bearer = winner->body["data"]["access_token"].get<std::string>();
        EXPECT_EQ(check(bearer), 200);
    }

    auto logouts = all_at_once(20, [&] {
        return send(port, "POST", "/api/v1/auth/logout", "", "application/json", bearer);
    });
    EXPECT_EQ(with_status(logouts, 200), 1);
    EXPECT_EQ(with_status(logouts, 401), 19);
    EXPECT_EQ(logins_of(id), 0);
}

TEST_P(Races, ARowIsDeletedOnce) {
    add_user("caller@mail.test", "x", 0);  // id 1, whose login the fixture's token names
    struct Target {
        std::string path;  // the resource, ending in "/"
        std::string body;  // creates one row
    } targets[] = {
        {"/api/v1/role_utama/", R"({"nama":"Pemilik"})"},
        {"/api/v1/roles/", R"({"nama":"Staff"})"},
        {"/api/v1/users/", R"({"email":"@x.test","password":"pw","nama":"U","role_id":1})"},
    };
    for (auto& t : targets) {
        for (int round = 0; round < kRounds; ++round) {
            std::string body = t.body;
            if (auto at = body.find("@x.test"); at != std::string::npos)
                body.insert(at, "u" + std::to_string(round));
            auto created = call("POST", t.path, body);
            ASSERT_EQ(created.status, 200) << t.path << created.raw;
            std::string row = t.path + created.body["data"]["id"].dump();
            auto answers = all_at_once(20, [&] { return call("DELETE", row); });
            ASSERT_EQ(with_status(answers, 200), 1) << row;
            for (const auto& a : answers) {
                if (a.status != 200) {
                    EXPECT_EQ(message(a), "Data tidak ditemukan") << row;
                }
            }
            EXPECT_EQ(message(call("GET", row)), "Data tidak ditemukan") << row;
        }
    }
}

// On MariaDB a create used to read its row back in a second statement, which another
// sign-in of the same user could empty first.
TEST_P(Races, TwoSignInsOfOneUserBothSucceed) {
    std::uint64_t id = add_user("ani@mail.test", "rahasia", add_role("Admin"));
    for (int round = 0; round < 3 * kRounds; ++round) {
        auto answers = all_at_once(2, [&] { return login("ani@mail.test", "rahasia"); });
        for (const auto& a : answers) {
            EXPECT_EQ(a.status, 200) << "round " << round << " " << a.raw;
            EXPECT_EQ(a.body["data"]["user"]["id"], id);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Races, ::testing::ValuesIn(kBackends), backend_name);
