#pragma once
// Access tokens: compact JWS signed with HMAC (HS256 issued; HS384/HS512 accepted).
#include <cstdint>
#include <string>

#include "http/message.hpp"
#include "util/base64.hpp"
#include "util/result.hpp"

namespace lw::accounts {

struct AuthDetails {
    std::string AuthUuid;
    std::uint64_t UserId = 0;
};

// The signer: signs {"auth_uuid","authorized","exp","user_id"} with JWT_SECRET.
// With an empty secret nothing is signed.
class sigInInterface {
  public:
    virtual ~sigInInterface() = default;
    virtual Result<std::string> SignIn(const AuthDetails& details) const = 0;
};
const sigInInterface& Authorize();

Result<std::string> CreateToken(const std::string& auth_uuid, std::uint64_t user_id);

// Query parameter `token`, else the second word of an "Authorization: <word> <token>" header.
std::string ExtractToken(const http::Request& request);

// Checks signature, algorithm and expiry of a token text; gives its claims as JSON text.
Result<std::string> verify_token_text(const std::string& token);
Status TokenValid(const http::Request& request);
Result<AuthDetails> ExtractTokenAuth(const http::Request& request);

inline constexpr const char* kUnauthorized = "You are not authorized to access this resource.";
Result<std::int64_t> GetUserIdByJWT(const http::Request& request);

// Signs arbitrary claims (already-encoded JSON) with the given algorithm and key; for tools
// and tests that need tokens the service would not issue.
std::string sign_claims(const std::string& alg, const std::string& claims_json,
                        const std::string& key);

inline std::string base64url_encode(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
}
inline std::optional<std::string> base64url_decode(std::string_view text) {
    auto decoded = base64_decode(text, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
    return decoded ? std::optional(std::move(*decoded)) : std::nullopt;
}

}  // namespace lw::accounts
