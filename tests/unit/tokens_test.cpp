/*
 * Checks the life of a login token: it is issued under the configured secret and lifetime, taken
 * from a request's query or Authorization header, verified, and turned into identity details. The
 * secret and lifetime come from process-wide settings, so the fixture installs them before a test
 * and resets them afterwards. Some tests use CreateToken, while others sign claims of their own to
 * reach cases it would not produce. A separate test covers the form of new UUIDs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "accounts/tokens.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "util/uuid.hpp"

using namespace lw;
using namespace lw::accounts;

namespace {}  // namespace

class Tokens : public ::testing::Test {
  protected:
    void SetUp() override { use_secret("s3cret", "3600"); }
    void TearDown() override { config::replace_settings({}); }

    // Replaces the settings as a whole, so fields other than these two go back to their defaults.
    static void use_secret(std::string secret, std::string ttl) {
        config::Settings s;
        s.jwt_secret = std::move(secret);
        s.jwt_time_to_live = std::move(ttl);
        config::replace_settings(s);
    }

    // An empty argument leaves its part out entirely: no query string, or no Authorization header
    // instead of an empty one.
    static http::Request with(std::string query, std::string authorization) {
        http::Request req;
        EXPECT_TRUE(req.set_target("/x" + (query.empty() ? "" : "?" + query)));
        if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
        return req;
    }

    // The expiry is relative to the current time in seconds, so a negative offset gives an expired
    // token. user_id is inserted as raw JSON, which lets a caller pass a fraction or a quoted
    // string.
    static std::string claims(std::int64_t exp_offset, std::string user_id = "7") {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        return R"({"auth_uuid":"u-1","authorized":true,"exp":)" + std::to_string(now + exp_offset) +
               R"(,"user_id":)" + user_id + "}";
    }
};

TEST_F(Tokens, WhereTheTokenIsTaken) {
    struct Case {
        std::string query, authorization, token;
    } cases[] = {
        {"token=q", "Bearer h", "q"}, {"token=", "Bearer h", "h"},
        {"", "Bearer h", "h"},        {"", "Anything h", "h"},
        {"", "Bearer", ""},           {"", "Bearer a b", ""},
        {"", "Bearer  h", ""},        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractToken(with(c.query, c.authorization)), c.token)
            << c.query << "|" << c.authorization;
    }
}

TEST_F(Tokens, IssuedTokenHasTheFixedLayout) {
    auto token = CreateToken("a-b", 7);
    ASSERT_TRUE(token.ok()) << token.error();
    auto dot = token->find('.');
    EXPECT_EQ(*base64url_decode(token->substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
    // The payload lies between the first and the last dot; the extra -1 leaves the last dot out.
    std::string body = *base64url_decode(token->substr(dot + 1, token->rfind('.') - dot - 1));
    // The exp value depends on the clock, so only the text on either side of it is compared.
    EXPECT_TRUE(body.starts_with(R"({"auth_uuid":"a-b","authorized":true,"exp":)")) << body;
    EXPECT_TRUE(body.ends_with(R"(,"user_id":7})")) << body;

    auto details = ExtractTokenAuth(with("", "Bearer " + *token));
    ASSERT_TRUE(details.ok()) << details.error();
    EXPECT_EQ(details->AuthUuid, "a-b");
    EXPECT_EQ(details->UserId, 7u);
    EXPECT_EQ(*GetUserIdByJWT(with("token=" + *token, "")), 7);
}

TEST_F(Tokens, Verification) {
    struct Case {
        std::string name, token, error_part;
    } cases[] = {
        {"HS256", sign_claims("HS256", claims(60), "s3cret"), ""},
        {"HS384", sign_claims("HS384", claims(60), "s3cret"), ""},
        {"HS512", sign_claims("HS512", claims(60), "s3cret"), ""},
        {"RS256", sign_claims("RS256", claims(60), "s3cret"), "unexpected signing method: RS256"},
        {"none", sign_claims("none", claims(60), ""), "unexpected signing method: none"},
        {"other key", sign_claims("HS256", claims(60), "other"), "signature"},
        {"expired", sign_claims("HS256", claims(-5), "s3cret"), "expired"},
        {"malformed", "abc.def", "malformed"},
        {"empty", "", "malformed"},
    };
    for (const auto& c : cases) {
        auto r = verify_token_text(c.token);
        if (c.error_part.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos)
                << c.name << ": " << r.error();
        }
    }
}

// The numeric claim is rounded to the nearest whole number: 7.4 and 6.6 both give 7. Negative
// numbers and quoted digits are refused.
TEST_F(Tokens, IdentityClaims) {
    struct Case {
        std::string user_id;
        bool ok;
        std::uint64_t expected;
    } cases[] = {
        {"7", true, 7}, {"7.4", true, 7}, {"6.6", true, 7}, {"-1", false, 0}, {"\"7\"", false, 0}};
    for (const auto& c : cases) {
        auto token = sign_claims("HS256", claims(60, c.user_id), "s3cret");
        auto details = ExtractTokenAuth(with("token=" + token, ""));
        EXPECT_EQ(details.ok(), c.ok) << c.user_id;
        // EXPECT_EQ does not stop the test, so details is checked again before it is read.
        if (c.ok && details.ok()) {
            EXPECT_EQ(details->UserId, c.expected) << c.user_id;
        }
    }
    auto no_uuid = sign_claims("HS256", R"({"user_id":7})", "s3cret");
    EXPECT_FALSE(ExtractTokenAuth(with("token=" + no_uuid, "")).ok());
    EXPECT_FALSE(GetUserIdByJWT(with("token=" + no_uuid, "")).ok());
    EXPECT_EQ(GetUserIdByJWT(with("", "")).error(), kUnauthorized);
}

TEST_F(Tokens, EmptySecretSignsAndAcceptsNothing) {
    use_secret("", "3600");
    EXPECT_FALSE(CreateToken("u", 1).ok());
    EXPECT_FALSE(verify_token_text(sign_claims("HS256", claims(60), "")).ok());
}

// The lifetime is read when a token is created, so a bad one such as "1h" shows up as a failed
// CreateToken. A leading plus sign is accepted.
TEST_F(Tokens, LifetimeMustBeAnInteger) {
    use_secret("s3cret", "1h");
    EXPECT_FALSE(CreateToken("u", 1).ok());
    use_secret("s3cret", "+60");
    EXPECT_TRUE(CreateToken("u", 1).ok());
}

TEST(Uuid, VersionFourCanonicalForm) {
    auto a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    // 32 hex digits and 4 dashes make 36 characters. Checking the size with ASSERT keeps the
    // indexes below in range.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    // Position 14 holds the version digit and position 19 the variant, which is 8, 9, a or b in
    // lower case.
    EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(a[static_cast<std::size_t>(dash)], '-');
}
