#pragma once
// Password hashing: bcrypt, cost 10, in the usual "$2b$10$..." text form.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lw::accounts {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes; the C interface would silently drop the rest.
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr const char* kPasswordIncorrect = "password is incorrect";

// About 50 ms of CPU: call it on a worker thread, before taking a database connection.
Result<std::string> HashPassword(std::string_view password);

// Success only when `password` hashes to `stored_hash`. A mismatch (or a password no hash
// can match) is "password is incorrect"; an unusable stored hash is "could not verify
// password: " and why.
Status VerifyPassword(std::string_view stored_hash, std::string_view password);

// Why `hash` is not a bcrypt hash this service can check; empty when it is one.
std::string bcrypt_hash_problem(std::string_view hash);

}  // namespace lw::accounts
