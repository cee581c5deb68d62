// What a newcomer's first run relies on: a fresh signing key in a new .env, and a first role.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "accounts_fixture.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// Runs the two setup steps for real: the env script through the shell, and a tool process given
// command words against the backend's database. The script test compares the written file with the
// example it came from. The parameterised tests share one database between the tool, the fixture's
// own queries and the HTTP calls. The last test takes its request bodies from the README, so role,
// registration and sign-in have to happen in that order.
const std::filesystem::path kRepository = LW_REPOSITORY_DIR;

std::string jwt_secret_line(const std::string& env_text) {
    std::smatch m;
    static const std::regex line("(^|\n)JWT_SECRET=([^\n]*)");
    return std::regex_search(env_text, m, line) ? m[2].str() : "<none>";
}

class QuickStart : public AccountsTest {
  protected:
    ProcessResult run_words(const std::vector<std::string>& words) {
        ServiceProcess tool(database_env(target));
        return tool.run(words);
    }
};

}  // namespace

TEST(NewEnv, EachNewFileGetsItsOwnSecretAndAnOldOneIsKept) {
    const std::string script = (kRepository / "scripts/new-env").string();
    const std::string example = (kRepository / ".env.example").string();
    const std::string example_text = read_file(example);
    ASSERT_EQ(jwt_secret_line(example_text), "");  // no default secret in the repository
    std::vector<std::string> secrets;
    for (int i = 0; i < 2; ++i) {
        ServiceProcess scratch({}, "", false);  // only for its empty folder
        std::string target = scratch.dir() + "/.env";
        ASSERT_EQ(std::system(("'" + script + "' '" + target + "' '" + example + "'").c_str()), 0);
        std::string text = read_file(target);
        secrets.push_back(jwt_secret_line(text));
        EXPECT_TRUE(std::regex_match(secrets.back(), std::regex("[0-9a-f]{64}"))) << secrets.back();
        // Blanking the secret has to give the example back exactly, so the script may change
        // nothing else.
        EXPECT_EQ(std::regex_replace(text, std::regex("JWT_SECRET=[0-9a-f]*"), "JWT_SECRET="),
                  example_text);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The mask drops the file type bits; 0600 lets only the owner read or write the key.
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        // A run on an existing file must succeed and still keep its key, since a new key would
        // void the tokens signed with the old one.
        write_file(target, "JWT_SECRET=mine\n");
        ASSERT_EQ(std::system(("'" + script + "' '" + target + "' '" + example + "'").c_str()), 0);
        EXPECT_EQ(read_file(target), "JWT_SECRET=mine\n");
    }
    EXPECT_NE(secrets[0], secrets[1]);
}

TEST_P(QuickStart, StarterRoleIsAddedOnlyToAnEmptyRoleTable) {
    // The extra unknown word neither fails the run nor stops the insert.
    auto first = run_words({"starter-role", "unknown-word"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_NE(first.out.find("Starter role Admin inserted"), std::string::npos) << first.out;
    auto again = run_words({"starter-role"});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.out.find("Roles exist"), std::string::npos) << again.out;
    auto roles = db->run({"SELECT id, nama, aktif FROM m_roles", {}});
    ASSERT_TRUE(roles.ok());
    ASSERT_EQ(roles->rows.size(), 1u);
    EXPECT_EQ(store::cell_text(roles->rows[0][1]), "Admin");
    EXPECT_EQ(store::cell_bool(roles->rows[0][2]), true);
    // The seed of main roles is untouched by it.
    EXPECT_EQ(count("m_role_utama"), 0);
}

// The bodies of the README's calls, in order.
std::vector<std::string> readme_bodies() {
    std::string readme = read_file((kRepository / "README.md").string());
    std::vector<std::string> bodies;
    // The match ends at the next single quote, so a README body holding one would be cut short.
    static const std::regex body("-d '([^']*)'");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), body);
         it != std::sregex_iterator(); ++it)
        bodies.push_back((*it)[1].str());
    return bodies;
}

TEST_P(QuickStart, TheReadmeCallsWorkOnAFreshDatabase) {
    ASSERT_EQ(run_words({"starter-role"}).exit_status, 0);
    auto bodies = readme_bodies();
    // The bodies are used by position, so a further -d '...' call in the README fails here first.
    ASSERT_EQ(bodies.size(), 2u);
    auto registered = open_call("POST", "/api/v1/auth/register", bodies[0]);
    ASSERT_EQ(registered.status, 200) << registered.raw;
    auto signed_in = open_call("POST", "/api/v1/auth/login", bodies[1]);
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
    auto users = send(port, "GET", "/api/v1/users/", "", "", bearer_of(signed_in));
    ASSERT_EQ(users.status, 200) << users.raw;
    EXPECT_EQ(users.body["data"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, QuickStart, ::testing::ValuesIn(kBackends), backend_name);
