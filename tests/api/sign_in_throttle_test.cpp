// Throttles an attacker cannot turn against users, over HTTP on each backend: the owner of a
// guessed-at account still signs in, concurrent sign-ins are not refused, every spelling of an
// account shares its budget, and registration is throttled per address.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "accounts_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

HttpReply login_from_address(int port, const std::string& from, const std::string& identifier,
                             const std::string& password) {
    nlohmann::json body = {{"email", identifier}, {"password", password}};
    return request(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                   body.dump(), from);
}

HttpReply register_from_address(int port, const std::string& from, const std::string& body) {
    return request(port, "POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
                   body, from);
}

std::string new_account_body(const std::string& email) {
    return nlohmann::json{{"email", email}, {"password", "rahasia"}, {"nama", "New"}}.dump();
}

}  // namespace

class SignInThrottling : public AccountsTest {};

TEST_P(SignInThrottling, SimultaneousCorrectSignInsAllSucceed) {
    add_user("many@mail.test", "rahasia", add_role("Admin"));
    constexpr int kSignIns = 50;
    std::vector<int> statuses(kSignIns);
    std::vector<std::thread> signing;
    for (int i = 0; i < kSignIns; ++i) {
        signing.emplace_back([&, i] {
            statuses[i] = login_from_address(port, "127.0.0.1", "many@mail.test", "rahasia").status;
        });
    }
    for (auto& t : signing) t.join();
    for (int i = 0; i < kSignIns; ++i) EXPECT_EQ(statuses[i], 200) << "sign-in " << i;
}

// 2 failures per account and address, 3 of the account from every address, none back during
// the test.
TEST_P(SignInThrottling, PastTheAccountsTotalFailingAddressesAreRefusedAndTheOwnerSlowed) {
    add_user("ani@mail.test", "rahasia", add_role("Admin"));
    auto service = start_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", "2"},
                                  {"SIGN_IN_ACCOUNT_TOTAL_ATTEMPTS", "3"},
                                  {"SIGN_IN_ACCOUNT_WINDOW", "3600"}});
    struct Step {
        const char* what;
        std::string from, password;
        int status;
    } steps[] = {
        {"stranger 1, guess 1", "127.0.0.11", "wrong", 400},
        {"stranger 1, guess 2", "127.0.0.11", "wrong", 400},
        {"stranger 1 is refused", "127.0.0.11", "wrong", 429},
        {"stranger 2, guess 1: the account's total is spent", "127.0.0.12", "wrong", 400},
        {"stranger 2 is refused", "127.0.0.12", "wrong", 429},
        {"even with the right password", "127.0.0.12", "rahasia", 429},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(login_from_address(service.port, s.from, "ani@mail.test", s.password).status,
                  s.status);
    }
    // An address that has not failed here is slowed, never refused.
    for (const char* owner : {"127.0.0.2", "127.0.0.13"}) {
        auto started = std::chrono::steady_clock::now();
        auto signed_in = login_from_address(service.port, owner, "ani@mail.test", "rahasia");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(signed_in.status, 200) << owner << " " << signed_in.body;
        EXPECT_GE(took, std::chrono::milliseconds(900)) << owner << ": not slowed";
    }
}

// Every spelling the look-up accepts finds one account and spends its budget: the phone number
// in its written forms everywhere, and on MariaDB also the case, trailing blanks and accents its
// collation folds.
TEST_P(SignInThrottling, EverySpellingOfAnAccountSharesItsBudget) {
    add_user("victim@example.com", "rahasia", add_role("Admin"), "+628123456789");
    std::vector<std::string> spellings = {"08123456789", "628123456789"};
    if (GetParam() == "mysql") {
        for (const char* more : {"víctim@example.com", "vÍctim@example.com", "victim@exämple.com",
                                 "VICTIM@example.com  "})
            spellings.emplace_back(more);
    }
    auto service = start_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", std::to_string(spellings.size())},
                                  {"SIGN_IN_ACCOUNT_WINDOW", "3600"}});
    for (const auto& spelling : spellings) {
        auto guess = login_from_address(service.port, "127.0.0.1", spelling, "wrong");
        EXPECT_EQ(guess.status, 400) << spelling;
        EXPECT_NE(guess.body.find("password is incorrect"), std::string::npos)
            << spelling << ": the look-up did not find the account " << guess.body;
    }
    EXPECT_EQ(login_from_address(service.port, "127.0.0.1", "victim@example.com", "rahasia").status,
              429);
    EXPECT_EQ(login_from_address(service.port, "127.0.0.2", "victim@example.com", "rahasia").status,
              200);
}

// Names that find no account spend only their address's budget: a flood of them from many
// addresses neither fills nor flushes the accounts' budgets.
TEST_P(SignInThrottling, AFloodOfUnknownNamesLeavesASpentAccountSpent) {
    add_user("ani@mail.test", "rahasia", add_role("Admin"));
    auto service = start_service({{"SIGN_IN_ACCOUNT_ATTEMPTS", "2"},
                                  {"SIGN_IN_ACCOUNT_WINDOW", "3600"},
                                  {"SIGN_IN_ADDRESS_ATTEMPTS", "5"}});
    for (int i = 0; i < 2; ++i) login_from_address(service.port, "127.0.0.1", "ani@mail.test", "x");
    ASSERT_EQ(login_from_address(service.port, "127.0.0.1", "ani@mail.test", "rahasia").status,
              429);
    std::atomic<int> not_found{0};
    std::vector<std::thread> flooding;
    for (int a = 0; a < 20; ++a) {
        flooding.emplace_back([&, a] {
            const std::string from = "127.0.1." + std::to_string(a + 1);
            for (int i = 0; i < 10; ++i) {
                auto reply = login_from_address(
                    service.port, from, "ghost" + std::to_string(a * 100 + i) + "@mail.test", "x");
                if (reply.status == 400) ++not_found;
            }
        });
    }
    for (auto& t : flooding) t.join();
    EXPECT_EQ(not_found, 20 * 5) << "each address had five failures before its refusals";
    EXPECT_EQ(login_from_address(service.port, "127.0.0.1", "ani@mail.test", "rahasia").status,
              429);
}

// 2 accounts per address, none back during the test. Every request that reaches the hash
// counts; one the binder refuses does not, nor does the guarded creation.
TEST_P(SignInThrottling, RegistrationIsThrottledPerAddress) {
    auto service =
        start_service({{"REGISTER_ADDRESS_ATTEMPTS", "2"}, {"REGISTER_ADDRESS_WINDOW", "3600"}});
    const std::string throttled =
        R"({"meta":{"code":429,"status":"Error","message":"Too many attempts, try again later","is_paginated":false},"pagination":null,"data":null})";
    struct Step {
        const char* what;
        std::string from, body;
        int status;
    } steps[] = {
        {"a bad body spends nothing", "127.0.0.5", "{", 400},
        {"first", "127.0.0.5", new_account_body("r1@mail.test"), 200},
        {"a taken address counts", "127.0.0.5", new_account_body("r1@mail.test"), 400},
        {"spent", "127.0.0.5", new_account_body("r3@mail.test"), 429},
        {"another address", "127.0.0.6", new_account_body("r3@mail.test"), 200},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        auto reply = register_from_address(service.port, s.from, s.body);
        EXPECT_EQ(reply.status, s.status) << reply.body;
        if (s.status != 429) continue;
        EXPECT_EQ(reply.body, throttled);
        ASSERT_FALSE(reply.header("retry-after").empty());
        EXPECT_LE(std::stol(reply.header("retry-after")), 1800);
    }
    EXPECT_EQ(count("users"), 2);  // r1 and r3
    // A signed-in caller's creations are not the open registration's.
    for (const char* email : {"c1@mail.test", "c2@mail.test", "c3@mail.test"}) {
        auto created = send(service.port, "POST", "/api/v1/users/", new_account_body(email),
                            "application/json", token);
        EXPECT_EQ(created.status, 200) << created.raw;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SignInThrottling, ::testing::ValuesIn(kBackends), backend_name);
