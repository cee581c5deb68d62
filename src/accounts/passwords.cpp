#include "accounts/passwords.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace lw::accounts {

namespace {

constexpr std::size_t kHashLength = 60;  // "$2b$10$" + 22 salt + 31 hash characters
constexpr std::string_view kHashAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The reason a password cannot be handed to crypt_rn, which stops at a NUL and cuts at 72.
std::string password_problem(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) return "bcrypt: password length exceeds 72 bytes";
    if (password.find('\0') != std::string_view::npos)
        return "bcrypt: password contains a NUL byte";
    return {};
}

// crypt_data holds key-derived state: kept off the stack and wiped after use.
struct CryptScratch {
    std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
    ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

// The hash of `password` under `setting`, or empty when crypt refused either.
std::string run_crypt(const std::string& password, const std::string& setting) {
    CryptScratch scratch;
    const char* out = crypt_rn(password.c_str(), setting.c_str(), scratch.data.get(),
                               static_cast<int>(sizeof(crypt_data)));
    if (!out || out[0] == '*') return {};
    return out;
}

}  // namespace

std::string bcrypt_hash_problem(std::string_view hash) {
    if (hash.size() < kHashLength) return "hash is too short to be a bcrypt hash";
    if (hash.size() > kHashLength) return "hash is too long to be a bcrypt hash";
    std::string_view version = hash.substr(0, 4);
    if (version != "$2a$" && version != "$2b$" && version != "$2y$")
        return "hash is not a bcrypt hash of version 2a, 2b or 2y";
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(hash[4]) || !digit(hash[5]) || hash[6] != '$') return "hash has no two-digit cost";
    if (hash.substr(7).find_first_not_of(kHashAlphabet) != std::string_view::npos)
        return "hash holds a character outside the bcrypt alphabet";
    return {};
}

Result<std::string> HashPassword(std::string_view password) {
    if (std::string problem = password_problem(password); !problem.empty())
        return fail("could not hash password " + problem);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt draws them from the system's secure source.
    if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting))
        return fail("could not hash password bcrypt: no salt could be made");
    std::string hash = run_crypt(std::string(password), setting);
    if (hash.size() != kHashLength) return fail("could not hash password bcrypt: hashing failed");
    return hash;
}

Status VerifyPassword(std::string_view stored_hash, std::string_view password) {
    if (password.empty()) return fail(kPasswordIncorrect);
    if (std::string problem = bcrypt_hash_problem(stored_hash); !problem.empty())
        return fail("could not verify password: " + problem);
    // No stored hash can stand for such a password: bcrypt would have seen only a prefix.
    if (!password_problem(password).empty()) return fail(kPasswordIncorrect);
    std::string computed = run_crypt(std::string(password), std::string(stored_hash));
    if (computed.size() != kHashLength)
        return fail("could not verify password: hash setting was refused");
    if (CRYPTO_memcmp(computed.data(), stored_hash.data(), kHashLength) != 0)
        return fail(kPasswordIncorrect);
    return {};
}

}  // namespace lw::accounts
