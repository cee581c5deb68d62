/*
 * Takes 16 bytes from the kernel, stamps the version and variant bits, and prints them as hex.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lw {

namespace {

void random_bytes(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Only a kernel without getrandom gets here; a guessable id would be worse.
            std::perror("getrandom");
            std::abort();
        }
        // A short read only advances the count, and the loop asks for the rest.
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string new_uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // A 0xFF in byte 6 becomes 0x4F and in byte 8 becomes 0xBF, so the third group starts with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

}  // namespace lw
