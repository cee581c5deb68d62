/*
 * Validates UTF-8 by decoding it: the validator steps over ASCII itself and hands other bytes to
 * the decoder, whose returned length moves it on.
 */
#include "util/utf8.hpp"

namespace lw {

std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& code) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    std::size_t len;
    unsigned min;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward would pass U+10FFFF, so both
    // are refused here.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2, code = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        len = 3, code = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        len = 4, code = b0 & 0x07, min = 0x10000;
    else
        return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    // The bytes E0 80 80 decode to 0, below the three-byte minimum 0x800, so they fail as
    // overlong.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        unsigned code = 0;
        std::size_t len = utf8_sequence(s, i, code);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace lw
