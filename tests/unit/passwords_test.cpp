/*
 * Checks password hashing and verification against real bcrypt hashes. Hashing must refuse input
 * that bcrypt would silently shorten, and verifying must tell a wrong password from a stored hash
 * that is malformed. Most bad hashes are made by editing one good hash at fixed offsets, so each
 * case breaks a single property. That hash is made on first use and only read afterwards, which
 * leaves the tests independent of their order.
 */
#include <gtest/gtest.h>

#include "accounts/passwords.hpp"

using namespace lw;
using namespace lw::accounts;

namespace {

// Starts the errors that blame the stored hash; a password that merely fails to match gets
// "password is incorrect" without it.
const std::string kVerifyPrefix = "could not verify password: ";

// One hash for the whole suite: each costs about 50 ms.
const std::string& known_hash() {
    // A function-local static is initialised on the first call only, so a run that filters out
    // these tests does not pay for the hash.
    static const std::string hash = *HashPassword("correct horse");
    return hash;
}

// Swaps the four-character version mark, "$2b$" in a fresh hash. The hash is taken by value, so
// the shared one stays intact.
std::string with_version(std::string hash, std::string_view version) {
    return hash.replace(0, 4, version);
}

}  // namespace

TEST(Passwords, HashHasTheUsualFormAndANewSaltEachTime) {
    const std::string& hash = known_hash();
    EXPECT_EQ(hash.size(), 60u);
    // The 60 characters are this 7-character setting (version 2b, cost 10), 22 of salt and 31 of
    // digest.
    EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
    EXPECT_EQ(bcrypt_hash_problem(hash), "");
    auto again = HashPassword("correct horse");
    ASSERT_TRUE(again.ok());
    // Equal passwords give different strings because the salt differs, so hashes can only be
    // compared through VerifyPassword.
    EXPECT_NE(*again, hash);
    EXPECT_TRUE(VerifyPassword(*again, "correct horse").ok());
}

TEST(Passwords, HashRefusesWhatBcryptWouldCut) {
    struct Case {
        std::string password;
        std::string error;  // empty: hashed
    } cases[] = {
        {std::string(72, 'a'), ""},
        {std::string(73, 'a'), "could not hash password bcrypt: password length exceeds 72 bytes"},
        {std::string(71, 'a') + "\xc3\xa9",
         "could not hash password bcrypt: password length exceeds 72 bytes"},
        {std::string("ab\0cd", 5), "could not hash password bcrypt: password contains a NUL byte"},
        {std::string("\0", 1), "could not hash password bcrypt: password contains a NUL byte"},
        {"", ""},
    };
    // The limit counts bytes, not characters: 71 letters and a two-byte "é" make 72 characters but
    // 73 bytes. The NUL cases pass an explicit length, since building from the literal alone would
    // stop at the NUL.
    for (const auto& c : cases) {
        auto hash = HashPassword(c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(hash.ok()) << c.password.size() << ": " << hash.error();
            EXPECT_EQ(hash->size(), 60u);
        } else {
            // Fatal, so that error() is not read from a result that holds a hash.
            ASSERT_FALSE(hash.ok()) << c.password.size();
            EXPECT_EQ(hash.error(), c.error);
        }
    }
}

TEST(Passwords, VerifyAnswersInOrder) {
    const std::string& hash = known_hash();
    const std::string long72 = std::string(72, 'x');
    const std::string hash72 = *HashPassword(long72);
    // Hashing the empty password works, yet verifying it is refused, so such a hash can never be
    // matched.
    const std::string empty_hash = *HashPassword("");
    struct Case {
        std::string name, stored, password;
        std::string error;  // empty: matches
    } cases[] = {
        {"match", hash, "correct horse", ""},
        {"wrong", hash, "correct horsE", "password is incorrect"},
        {"prefix", hash, "correct hors", "password is incorrect"},
        {"empty password", hash, "", "password is incorrect"},
        // Even against a hash made from the empty password, and before the hash is looked at.
        {"empty against empty", empty_hash, "", "password is incorrect"},
        {"empty hash, empty password", "", "", "password is incorrect"},
        {"2a", with_version(hash, "$2a$"), "correct horse", ""},
        {"2y", with_version(hash, "$2y$"), "correct horse", ""},
        {"72 bytes", hash72, long72, ""},
        // bcrypt would read only the first 72 bytes and match.
        {"73 bytes", hash72, long72 + "y", "password is incorrect"},
        {"NUL after a match", hash, std::string("correct horse\0x", 15), "password is incorrect"},
        {"empty hash", "", "secret", kVerifyPrefix + "hash is too short to be a bcrypt hash"},
        {"short", hash.substr(0, 59), "correct horse",
         kVerifyPrefix + "hash is too short to be a bcrypt hash"},
        {"long", hash + "a", "correct horse",
         kVerifyPrefix + "hash is too long to be a bcrypt hash"},
        {"2x", with_version(hash, "$2x$"), "correct horse",
         kVerifyPrefix + "hash is not a bcrypt hash of version 2a, 2b or 2y"},
        {"md5-crypt", "$1$" + hash.substr(3), "correct horse",
         kVerifyPrefix + "hash is not a bcrypt hash of version 2a, 2b or 2y"},
        {"cost letters", hash.substr(0, 4) + "1a" + hash.substr(6), "correct horse",
         kVerifyPrefix + "hash has no two-digit cost"},
        {"no separator", hash.substr(0, 6) + "x" + hash.substr(7), "correct horse",
         kVerifyPrefix + "hash has no two-digit cost"},
        {"outside alphabet", hash.substr(0, 59) + "=", "correct horse",
         kVerifyPrefix + "hash holds a character outside the bcrypt alphabet"},
        {"cost too low", hash.substr(0, 4) + "03" + hash.substr(6), "correct horse",
         kVerifyPrefix + "hash setting was refused"},
        {"cost too high", hash.substr(0, 4) + "32" + hash.substr(6), "correct horse",
         kVerifyPrefix + "hash setting was refused"},
    };
    // Offsets used by the edits: 0 to 3 hold the version, 4 and 5 the cost, 6 the separator. "1a"
    // and a missing "$" both fail the format check. Costs 03 and 32 are well-formed digits, so
    // they pass it and are refused later, as bcrypt takes only 4 to 31.
    for (const auto& c : cases) {
        Status verified = VerifyPassword(c.stored, c.password);
        if (c.error.empty()) {
            EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
        } else {
            ASSERT_FALSE(verified.ok()) << c.name;
            EXPECT_EQ(verified.error(), c.error) << c.name;
        }
    }
}
