#pragma once
// Password reset by mail: a random reset code stored in the user's row, and a link carrying
// it, wrapped with an expiry into a token, mailed through the outside mail service. No
// endpoint takes the token back; the client application completes the reset.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "api/resource_description.hpp"
#include "http/context.hpp"
#include "util/result.hpp"

namespace lw::accounts {

inline constexpr std::size_t kResetCodeLength = 20;
inline constexpr std::int64_t kResetTokenLifetime = 86'400;  // seconds

// Fills the span with random bytes, or fails.
using ByteSource = std::function<Status(std::span<unsigned char>)>;

// 20 characters of digits and letters. Bytes of 248 and above are dropped so that
// `byte % 62` is uniform; the source is asked for as many bytes as are still missing.
Result<std::string> reset_code_from(const ByteSource& source);
// The same from OpenSSL's RAND_bytes.
Result<std::string> new_reset_code();

// base64(text + "|" + expiry), the expiry being `unix_now` + one day in decimal seconds.
std::string Encode(std::string_view text, std::int64_t unix_now);
std::string Encode(std::string_view text);

// The decoded text when it ends in "|" and an expiry not before `unix_now`; "Token expired"
// when it is, "invalid token" without "|" and a decimal number after the last one, and the
// decoder's text for input that is not base64.
Result<std::string> Decode(std::string_view token, std::int64_t unix_now);
Result<std::string> Decode(std::string_view token);

// POST /api/v1/auth/forgot_password.
Awaitable<void> SendForgotPasswordEmail(http::Context& ctx);
// Its body: the e-mail (and, in forms, the mail's format), read by the handler above.
extern const api::OperationShape kForgotPasswordShape;

}  // namespace lw::accounts
