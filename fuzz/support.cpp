#include "support.hpp"

namespace lw::fuzz {

// Written from the table of well-formed byte sequences rather than by decoding, so that it
// does not share its reasoning with the JSON writer it checks.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuation = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead == 0xE0) {
            continuation = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            continuation = 2;
        } else if (lead == 0xED) {
            continuation = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            continuation = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuation = 3;
        } else if (lead == 0xF4) {
            continuation = 3, high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= continuation) return false;
        for (std::size_t k = 1; k <= continuation; ++k) {
            auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) return false;
            low = 0x80, high = 0xBF;
        }
        i += continuation + 1;
    }
    return true;
}

}  // namespace lw::fuzz
