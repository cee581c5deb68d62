/*
 * Converts bytes to base64 text and back. Encoding lets OpenSSL produce padded standard text, then
 * strips the padding and swaps two digits as asked. Decoding is done by hand with a bit buffer, so
 * that a failure can name the offending byte position.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

namespace lw {

namespace {

constexpr std::string_view kStandardDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error illegal_at(std::size_t position) {
    return Error{"illegal base64 data at input byte " + std::to_string(position)};
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes; the resize below drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    if (padding == Base64Padding::kUnpadded) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    if (alphabet == Base64Alphabet::kUrl) {
        for (char& c : out) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                  Base64Padding padding) {
    const std::string_view digits = alphabet == Base64Alphabet::kUrl ? kUrlDigits : kStandardDigits;
    std::size_t data_end = text.size();
    // Strips two '=' at most; a third stays in the data and is refused there as an illegal digit.
    if (padding == Base64Padding::kPadded) {
        while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
    }
    std::string out;
    out.reserve(data_end / 4 * 3 + 2);
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        auto digit = digits.find(text[i]);
        if (digit == std::string_view::npos) return illegal_at(i);
        // Bits already written out stay above the low `bits` ones and are shifted off the top in
        // time.
        buffer = (buffer << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (padding == Base64Padding::kPadded) {
        if (text.size() % 4 != 0) return illegal_at(text.size() - text.size() % 4);
        return out;
    }
    if (text.size() % 4 == 1) return illegal_at(text.size() - 1);
    // The bits left over must be zero: unpadded "QQ" decodes to "A", while "QR" leaves 0001 and
    // fails at byte 1.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return illegal_at(text.size() - 1);
    return out;
}

}  // namespace lw
