#pragma once
// Base64 (RFC 4648) in its two alphabets, with or without padding.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lw {

enum class Base64Alphabet { kStandard, kUrl };  // "+/" or "-_" for the last two digits
enum class Base64Padding { kPadded, kUnpadded };

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);

// Padded text is whole groups of four with at most two '=' at the end; unpadded text has no
// '=' and its last digit carries no stray bits, so each value has one text. Anything else
// fails with "illegal base64 data at input byte N".
Result<std::string> base64_decode(std::string_view text,
                                  Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                  Base64Padding padding = Base64Padding::kPadded);

}  // namespace lw
