// The password-reset code, its token form and the mail service's time limit, without a
// server.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "accounts/password_reset.hpp"
#include "net/mail.hpp"

using namespace lw;
using lw::accounts::ByteSource;

namespace {

// The position is the value a byte maps to: 0 to 9 are digits, 10 is "a", 36 is "A" and 61 is "Z".
const std::string kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Serves `bytes` in order and fails once they run out; counts the draws.
struct FedBytes {
    std::vector<unsigned char> bytes;
    // Index of the first byte not yet served. It never passes bytes.size(), so the unsigned
    // subtraction in source() cannot wrap.
    std::size_t next = 0;
    int draws = 0;

    // The returned function holds `this`, so the FedBytes must outlive it and stay where it is.
    ByteSource source() {
        return [this](std::span<unsigned char> out) -> Status {
            ++draws;
            // A draw is all or nothing: when too few bytes are left, none is consumed, though the
            // draw has been counted.
            if (bytes.size() - next < out.size()) return fail("out of bytes");
            for (auto& b : out) b = bytes[next++];
            return {};
        };
    }
};

// Both ends are included. The counter is unsigned int because an unsigned char would wrap from 255
// to 0 and never end a range whose last byte is 255.
std::vector<unsigned char> byte_range(unsigned first, unsigned last) {
    std::vector<unsigned char> out;
    for (unsigned b = first; b <= last; ++b) out.push_back(static_cast<unsigned char>(b));
    return out;
}

std::vector<unsigned char> joined(std::vector<unsigned char> a,
                                  const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ResetCode, BytesMapOntoTheAlphabetAndHighBytesAreDropped) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::string code;
        int draws;
    } cases[] = {
        {"first twenty", byte_range(0, 19), "0123456789abcdefghij", 1},
        {"wrap at 62", byte_range(52, 71), "QRSTUVWXYZ0123456789", 1},
        {"last accepted byte", std::vector<unsigned char>(20, 247), std::string(20, 'Z'), 1},
        // 248..255 would give 0..7 a ninth chance in 256 if they were kept.
        {"high bytes dropped", joined(byte_range(248, 255), byte_range(0, 19)),
         "0123456789abcdefghij", 2},
        {"dropped in the middle",
         joined(joined(byte_range(100, 109), {255, 248}), byte_range(110, 119)),
         std::string("CDEFGHIJKLMNOPQRSTUV"), 2},
        {"only high bytes first", joined(std::vector<unsigned char>(20, 250), byte_range(186, 205)),
         "0123456789abcdefghij", 2},
    };
    // A byte maps to its value modulo 62, so 62 gives "0" again and 247 = 3*62+61 gives "Z". Each
    // draw asks only for the characters still missing. With eight high bytes in front, the first
    // draw of 20 keeps 12 and the second asks for 8, which uses all 28 bytes in two draws.
    for (auto& c : cases) {
        FedBytes fed{c.bytes};
        auto code = accounts::reset_code_from(fed.source());
        ASSERT_TRUE(code.ok()) << c.name << ": " << code.error();
        EXPECT_EQ(*code, c.code) << c.name;
        EXPECT_EQ(fed.next, c.bytes.size()) << c.name << ": every byte fed is used";
        EXPECT_EQ(fed.draws, c.draws) << c.name;
    }
}

TEST(ResetCode, AFailingSourceGivesNoCode) {
    // The first draw takes all 20 bytes and keeps 15, since 251 is dropped. The second draw, for
    // the missing five, fails, and the source's own error must come back instead of a short code.
    FedBytes fed{joined(std::vector<unsigned char>(5, 251), byte_range(0, 14))};
    auto code = accounts::reset_code_from(fed.source());
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "out of bytes");
}

TEST(ResetCode, RandomCodesAreTwentyAlphabetCharactersAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto code = accounts::new_reset_code();
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(code->size(), accounts::kResetCodeLength);
        EXPECT_EQ(code->find_first_not_of(kAlphabet), std::string::npos) << *code;
        seen.insert(*code);
    }
    // With 62 to the power of 20 possible codes, a repeat among 50 points to a broken source
    // rather than to chance.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ResetToken, EncodeIsBase64OfTextBarAndExpiryADayAhead) {
    // The expiry is 1,700,000,000 + 86,400 = 1,700,086,400, so the text encoded is
    // "abc|1700086400".
    EXPECT_EQ(accounts::Encode("abc", 1'700'000'000), "YWJjfDE3MDAwODY0MDA=");
    std::string token = accounts::Encode("AbCdEfGhIjKlMnOpQrSt", 1'700'000'000);
    EXPECT_EQ(token, "QWJDZEVmR2hJaktsTW5PcFFyU3R8MTcwMDA4NjQwMA==");
    // 20 characters, the bar and ten digits make 31 bytes; base64 turns these into 11 groups of
    // four, the last padded with "==".
    EXPECT_EQ(token.size(), 44u);
}

TEST(ResetToken, DecodeAnswers) {
    constexpr std::int64_t kNow = 1'700'000'000;
    struct Case {
        std::string token;
        std::int64_t now;
        bool ok;
        std::string text;  // the decoded text or the error
    } cases[] = {
        {accounts::Encode("AbCdEfGhIjKlMnOpQrSt", kNow), kNow, true,
         "AbCdEfGhIjKlMnOpQrSt|1700086400"},
        {"YWJjfDE3MDAwODY0MDA=", kNow + 86'400, true, "abc|1700086400"},  // expires this second
        {"YWJjfDE3MDAwODY0MDA=", kNow + 86'401, false, "Token expired"},
        {accounts::Encode("x", kNow - 86'401), kNow, false, "Token expired"},
        {"eHwxNzAwMDAwMDAw", kNow, true, "x|1700000000"},
        {"eHwxNjk5OTk5OTk5", kNow, false, "Token expired"},
        // The expiry is what follows the last "|".
        {"YXxifDE3MDAwODY0MDA=", kNow, true, "a|b|1700086400"},
        // Text Encode did not make.
        {"YWJj", kNow, false, "invalid token"},                              // abc
        {"YWJjfA==", kNow, false, "invalid token"},                          // abc|
        {"YWJjfDEyeA==", kNow, false, "invalid token"},                      // abc|12x
        {"YWJjfC01", kNow, false, "invalid token"},                          // abc|-5
        {"YWJjfDk5OTk5OTk5OTk5OTk5OTk5OTk5", kNow, false, "invalid token"},  // 20 nines
        {"", kNow, false, "invalid token"},
        // Not base64.
        {"YWJj!DE3", kNow, false, "illegal base64 data at input byte 4"},
        {"YWJjfA=", kNow, false, "illegal base64 data at input byte 4"},
        {"YW=jfA==", kNow, false, "illegal base64 data at input byte 2"},
        {"YWJjfA===", kNow, false, "illegal base64 data at input byte 6"},
        {"YWJj-_8=", kNow, false, "illegal base64 data at input byte 4"},  // URL alphabet
    };
    // A token is still good in the second it expires and fails one second later. Twenty nines do
    // not fit in 64 bits and count as an invalid token, not as a distant expiry. Base64 errors
    // give the index of the offending byte, or the start of a last group that is cut short:
    // "YWJjfA=" has only three characters from index 4 on.
    for (const auto& c : cases) {
        auto decoded = accounts::Decode(c.token, c.now);
        // Fatal, as the next line reads either the text or the error depending on c.ok.
        ASSERT_EQ(decoded.ok(), c.ok) << c.token;
        EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.text) << c.token;
    }
}

TEST(ResetToken, TokensMadeNowDecodeToTheirCode) {
    for (int i = 0; i < 20; ++i) {
        std::string code = *accounts::new_reset_code();
        // Both calls leave the time to its default, so this checks that the two defaults agree.
        auto decoded = accounts::Decode(accounts::Encode(code));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        // Cutting at the first bar is enough here because the code alphabet has no "|".
        EXPECT_EQ(decoded->substr(0, decoded->find('|')), code);
    }
}

TEST(MailBody, JsonMembersInFieldOrderAndAFormWithEveryPlusEscaped) {
    net::ResetMail mail{"Siti + Budi & Co", "Reset Password", "a+b@mail.test",
                        "http://app/reset_password/ab+/c=="};
    EXPECT_EQ(net::mail_json(mail),
              R"({"first_name":"Siti + Budi \u0026 Co","subject":"Reset Password",)"
              R"("to":"a+b@mail.test","url":"http://app/reset_password/ab+/c=="})");
    EXPECT_EQ(net::mail_form(mail),
              "first_name=Siti+%2B+Budi+%26+Co&subject=Reset+Password&to=a%2Bb%40mail.test"
              "&url=http%3A%2F%2Fapp%2Freset_password%2Fab%2B%2Fc%3D%3D");
}

TEST(MailTimeout, WholeSecondsAboveZeroElseThirty) {
    struct Case {
        const char* setting;
        long long seconds;
    } cases[] = {{"", 30},          {"2", 2},          {"45", 45},  {"0", 30},
                 {"-3", 30},        {"2s", 30},        {" 2", 30},  {"1.5", 30},
                 {"86400", 86'400}, {"86401", 86'400}, {"abc", 30}, {"99999999999999999999", 30}};
    // Only plain digits count, so "2s", " 2" and "1.5" give the default. A value above one day is
    // cut to 86,400, but one too large to parse falls back to 30 instead of the cap.
    for (const auto& c : cases)
        EXPECT_EQ(net::mail_timeout(c.setting).count(), c.seconds) << c.setting;
}
