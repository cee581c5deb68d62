#pragma once
// UTF-8 checks shared by the JSON writer and the request binder.
#include <cstddef>
#include <string_view>

namespace lw {

// Length of the valid UTF-8 sequence at `s[i]` (2 to 4 bytes; ASCII is not handled here),
// with its code point in `code`; 0 when the bytes there are not a valid sequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& code);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// Valid UTF-8 without NUL: text that every database keeps as it is.
inline bool is_storable_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

}  // namespace lw
