/*
 * Pins how the JSON writer spells strings and numbers and how it places commas. The string cases
 * go through append_quoted, the number cases through format_number, and the last test drives a
 * whole Writer through a chain of calls. The tests share no state, and the expected texts are
 * literal, so any change of spelling shows up here.
 */
#include <gtest/gtest.h>

#include "json/writer.hpp"

using lw::json::append_quoted;
using lw::json::format_number;

namespace {

// append_quoted adds to the end of its target, so each call starts from an empty string.
std::string escaped(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

}  // namespace

TEST(JsonEscapes, TextIsEscapedHtmlSafe) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<b>", R"("\u003cb\u003e")"},
        {"a&b", R"("a\u0026b")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1f", R"("\u001f")"},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
        {"caf\xC3\xA9 \xF0\x9F\x8F\xA0", "\"caf\xC3\xA9 \xF0\x9F\x8F\xA0\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.input), c.expected) << c.input;
}

TEST(JsonEscapes, InvalidUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xC3", R"("\ufffd")"},                                // truncated sequence
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.input), c.expected);
}

TEST(JsonNumbers, ShortestRoundTripForm) {
    struct Case {
        double value;
        std::string expected;
    } cases[] = {
        {0, "0"},         {1.5, "1.5"},   {150000, "150000"},
        {-2.25, "-2.25"}, {0.1, "0.1"},   {1e20, "100000000000000000000"},
        {1e21, "1e+21"},  {1e-7, "1e-7"}, {0.000001, "0.000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.expected);
}

// The commas after the closed array, the empty object and before the raw value come from the
// writer; the caller passes none.
TEST(JsonWriter, NestsWithCommasInOrder) {
    lw::json::Writer w;
    w.begin_object()
        .key("a")
        .number(1)
        .key("b")
        .begin_array()
        .string("x")
        .null()
        .boolean(true)
        .end_array()
        .key("c")
        .begin_object()
        .end_object()
        .key("d")
        .raw("[]")
        .end_object();
    EXPECT_EQ(w.text(), R"({"a":1,"b":["x",null,true],"c":{},"d":[]})");
}
