/*
 * Issues and checks signed access tokens, with the key and lifetime read from the settings at each
 * use. On the way out, CreateToken builds the claims and sign_claims encodes and signs them. On
 * the way in, ExtractToken takes the text from the request, verify_token_text checks its shape,
 * signature and expiry, and ExtractTokenAuth turns the claims into AuthDetails. Most failures
 * travel as a Result with a text; GetUserIdByJWT replaces that text with a single message.
 */
#include "accounts/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "json/writer.hpp"

namespace lw::accounts {

namespace {

// The list of accepted algorithms, matched by exact case. Null for any other name, "none"
// included, is what makes verify_token_text refuse the token before it computes a signature.
const EVP_MD* hmac_digest(const std::string& alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

// Gives the raw digest bytes, not hex: 32 for HS256, 48 for HS384 and 64 for HS512. They may
// include zero bytes, so the string is built with its length.
std::string hmac(const EVP_MD* md, const std::string& key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Go-style parse of a whole decimal integer with an optional sign.
bool parse_int(const std::string& text, std::int64_t& out) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up: "3600s" parses as 3600 but leaves the "s", so it is refused.
    // A number beyond 64 bits fails through `ec`.
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Wall-clock time, not the steady clock: `exp` is compared with it in later requests, perhaps
// after a restart.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Signer final : public sigInInterface {
  public:
    Result<std::string> SignIn(const AuthDetails& details) const override {
        return CreateToken(details.AuthUuid, details.UserId);
    }
};

}  // namespace

std::string sign_claims(const std::string& alg, const std::string& claims_json,
                        const std::string& key) {
    json::Writer header;
    header.begin_object().key("alg").string(alg).key("typ").string("JWT").end_object();
    std::string signing_input =
        base64url_encode(header.text()) + "." + base64url_encode(claims_json);
    const EVP_MD* md = hmac_digest(alg);
    // The signature covers the two encoded pieces with their dot, not the JSON itself. An unknown
    // algorithm gets a fixed text in place of a signature, and verify_token_text refuses such a
    // token for its `alg`.
    std::string signature = md ? hmac(md, key, signing_input) : std::string("unsigned");
    return signing_input + "." + base64url_encode(signature);
}

const sigInInterface& Authorize() {
    static const Signer signer;
    return signer;
}

Result<std::string> CreateToken(const std::string& auth_uuid, std::uint64_t user_id) {
    const auto& settings = config::settings();
    std::int64_t ttl = 0;
    // The lifetime is in seconds: with "3600" at time 1700000000, `exp` becomes 1700003600. A text
    // that is not an integer stops the issue of tokens instead of falling back to a default.
    if (!parse_int(settings.jwt_time_to_live, ttl)) {
        return fail("JWT_TIME_TO_LIVE is not an integer: \"" + settings.jwt_time_to_live + "\"");
    }
    if (settings.jwt_secret.empty()) return fail("JWT_SECRET is empty; tokens cannot be signed");
    json::Writer claims;
    claims.begin_object()
        .key("auth_uuid")
        .string(auth_uuid)
        .key("authorized")
        .boolean(true)
        .key("exp")
        .number(unix_now() + ttl)
        .key("user_id")
        .number(user_id)
        .end_object();
    return sign_claims("HS256", claims.text(), settings.jwt_secret);
}

std::string ExtractToken(const http::Request& request) {
    // A query token that is present but empty does not count, so the header is still tried.
    if (auto token = request.query().first("token"); token && !token->empty())
        return std::string(*token);
    std::string_view header = request.header("Authorization").value_or("");
    auto space = header.find(' ');
    if (space == std::string_view::npos) return {};
    // The first word is not compared with anything. Two spaces after it leave a space in the rest
    // and give the empty text, which verify_token_text then reports as malformed.
    std::string_view rest = header.substr(space + 1);
    if (rest.find(' ') != std::string_view::npos) return {};  // more than two pieces
    return std::string(rest);
}

// The checks run from shape to signature to expiry, and the claims are returned only after all of
// them pass. In "a.b.c" the dots are at 1 and 3, so the middle piece starts at 2 and is 3 - 1 - 1
// = 1 long.
Result<std::string> verify_token_text(const std::string& token) {
    auto first = token.find('.');
    auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        return fail("token is malformed");
    }
    auto header_text = base64url_decode(std::string_view(token).substr(0, first));
    auto claims_text =
        base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
    auto signature = base64url_decode(std::string_view(token).substr(second + 1));
    if (!header_text || !claims_text || !signature) return fail("token is malformed");
    nlohmann::json header, claims;
    try {
        header = nlohmann::json::parse(*header_text);
        claims = nlohmann::json::parse(*claims_text);
    } catch (const nlohmann::json::exception&) {
        return fail("token is malformed");
    }
    // Valid JSON may still be a number or a list, which the look-ups by key below cannot work on.
    if (!header.is_object() || !claims.is_object()) return fail("token is malformed");
    // Presence is tested first because `[]` on a non-const object would add the missing key. An
    // `alg` that is not a string is kept as its JSON text, only to appear in the error: 5 gives
    // "5", a missing one "<nil>".
    std::string alg = header.contains("alg") && header["alg"].is_string()
                          ? header["alg"].get<std::string>()
                      : header.contains("alg") ? header["alg"].dump()
                                               : "<nil>";
    const EVP_MD* md = hmac_digest(alg);
    if (!md) return fail("unexpected signing method: " + alg);
    const std::string& secret = config::settings().jwt_secret;
    // HMAC would accept an empty key, and anybody could then compute a matching signature.
    if (secret.empty()) return fail("token signature is invalid: no signing key configured");
    // Computed over the text as received. Encoding the parsed JSON again could change spacing or
    // key order, and so the signature.
    std::string expected = hmac(md, secret, std::string_view(token).substr(0, second));
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both. It
    // takes the same time wherever the bytes differ, so timing does not show how much of a
    // signature matched.
    if (expected.size() != signature->size() ||
        CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
        return fail("token signature is invalid");
    }
    if (claims.contains("exp")) {
        const auto& exp = claims["exp"];
        if (!exp.is_number()) return fail("token has an invalid exp claim");
        // The token still passes in the second named by `exp`: 1700003600 is accepted at that time
        // and expired one second later. Reading it as a double also allows a fractional `exp`.
        if (static_cast<double>(unix_now()) > exp.get<double>()) return fail("token is expired");
    }
    return claims.dump();
}

// Judges the token alone; no stored record is consulted about its `auth_uuid`.
Status TokenValid(const http::Request& request) {
    auto verified = verify_token_text(ExtractToken(request));
    if (!verified) return Error{verified.error()};
    return {};
}

Result<AuthDetails> ExtractTokenAuth(const http::Request& request) {
    auto verified = verify_token_text(ExtractToken(request));
    if (!verified) return Error{verified.error()};
    auto claims = nlohmann::json::parse(*verified);
    if (!claims.contains("auth_uuid") || !claims["auth_uuid"].is_string())
        return fail("token has no auth_uuid");
    if (!claims.contains("user_id") || !claims["user_id"].is_number())
        return fail("token has no numeric user_id");
    double user = claims["user_id"].get<double>();
    // Whole number without fraction digits, read back as unsigned: negatives fail.
    double rounded = std::nearbyint(user);
    // Written as a negated comparison so that NaN would fail too. The upper bound is 2 to the
    // 64th, the first value the cast to unsigned 64-bit cannot hold.
    if (!(rounded >= 0) || rounded >= 18446744073709551616.0)
        return fail("token user_id is out of range");
    AuthDetails details;
    details.AuthUuid = claims["auth_uuid"].get<std::string>();
    // Unsigned integers are read directly, since a double is exact only up to 2 to the 53rd:
    // 9007199254740993 would come back as 9007199254740992. Other forms, such as 7.0, use the
    // rounded value.
    details.UserId = claims["user_id"].is_number_unsigned() ? claims["user_id"].get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(rounded);
    return details;
}

Result<std::int64_t> GetUserIdByJWT(const http::Request& request) {
    auto details = ExtractTokenAuth(request);
    // The reason is dropped here: expired, malformed and badly signed tokens all give the same
    // text.
    if (!details) return fail(kUnauthorized);
    return static_cast<std::int64_t>(details->UserId);
}

}  // namespace lw::accounts
