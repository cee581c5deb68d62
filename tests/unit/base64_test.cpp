// Base64 in both alphabets, padded and not: the texts other peers produce, and the ones refused.
#include <gtest/gtest.h>

#include "util/base64.hpp"

using namespace lw;

namespace {

constexpr auto kStandard = Base64Alphabet::kStandard;
constexpr auto kUrl = Base64Alphabet::kUrl;
constexpr auto kPadded = Base64Padding::kPadded;
constexpr auto kUnpadded = Base64Padding::kUnpadded;

}  // namespace

// Each case runs both ways. The bytes fb ff split into the six-bit values 62, 63 and 60; the first
// two are where the alphabets differ, giving "+/8" in one and "-_8" in the other.
TEST(Base64, EncodesAsRfc4648) {
    struct Case {
        std::string bytes;
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string text;
    } cases[] = {
        {"", kStandard, kPadded, ""},        {"f", kStandard, kPadded, "Zg=="},
        {"fo", kStandard, kPadded, "Zm8="},  {"foo", kStandard, kPadded, "Zm9v"},
        {"foob", kUrl, kUnpadded, "Zm9vYg"}, {"\xfb\xff", kStandard, kPadded, "+/8="},
        {"\xfb\xff", kUrl, kPadded, "-_8="}, {"\xfb\xff", kUrl, kUnpadded, "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes, c.alphabet, c.padding), c.text) << c.text;
        auto back = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_TRUE(back.ok()) << c.text << " " << back.error();
        EXPECT_EQ(*back, c.bytes) << c.text;
    }
}

// The byte in the message is an offset into the text. A short padded group is reported at its
// start, so "Zm9vY" fails at 4, while a wrong character is reported where it stands. In "Zh" the h
// is 33, binary 100001; one decoded byte uses only its top two bits, and the rest must be zero.
TEST(Base64, RefusesTextOutsideItsFormNamingTheByte) {
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string error;
    } cases[] = {
        {"Zg", kStandard, kPadded, "illegal base64 data at input byte 0"},  // padding missing
        {"Zm9vY", kStandard, kPadded, "illegal base64 data at input byte 4"},
        {"Zm9v!A==", kStandard, kPadded, "illegal base64 data at input byte 4"},
        {"Z===", kStandard, kPadded, "illegal base64 data at input byte 1"},
        {"-_8=", kStandard, kPadded, "illegal base64 data at input byte 0"},
        {"+/8", kUrl, kUnpadded, "illegal base64 data at input byte 0"},
        {"Zg==", kUrl, kUnpadded, "illegal base64 data at input byte 2"},
        {"Zm9vY", kUrl, kUnpadded, "illegal base64 data at input byte 4"},  // half a byte
        {"Zh", kUrl, kUnpadded, "illegal base64 data at input byte 1"},     // stray bits
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(decoded.ok()) << c.text;
        // The whole message is compared, so a change to the reported offset fails here.
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}
