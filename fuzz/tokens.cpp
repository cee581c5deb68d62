// Token signing and checking. Input: an auth UUID, a '\n', a user id, a '\n', then a text
// that is both signed as claims and checked as a token.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "accounts/tokens.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;
using Json = nlohmann::json;

constexpr const char* kSecret = "fuzz-signing-key";

void use_fuzz_settings() {
    static const bool done = [] {
        config::Settings settings;
        settings.jwt_secret = kSecret;
        settings.jwt_time_to_live = "3600";
        config::replace_settings(settings);
        return true;
    }();
    (void)done;
}

http::Request request_with_token(std::string_view token) {
    http::Request request;
    expect(request.set_target("/x?token=" + http::query_escape(token)), "query target is valid");
    return request;
}

// The signer's token for any UUID and user id gives both back to the guard.
void check_signed_round_trip(std::string_view auth_uuid, std::uint64_t user_id) {
    auto token = accounts::Authorize().SignIn({std::string(auth_uuid), user_id});
    expect(token.ok(), "the signer signs with a key set");
    std::string written;
    json::append_quoted(written, auth_uuid);
    auto expected_uuid = fuzz::parse_json<Json>(written);
    expect(expected_uuid.has_value(), "the writer's text parses");
    auto details = accounts::ExtractTokenAuth(request_with_token(*token));
    // The guard reads user_id as a whole number through a double: the few ids next to 2^64
    // round up out of range and are refused.
    if (static_cast<double>(user_id) >= 18446744073709551616.0) {
        expect(!details, "a user id that rounds to 2^64 is refused");
        return;
    }
    expect(details.ok(), "a signed token is accepted");
    expect(details->AuthUuid == expected_uuid->get<std::string>(), "the auth UUID round-trips");
    expect(details->UserId == user_id, "the user id round-trips");
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fuzzed claims signed with our key verify exactly when they are a JSON object whose exp,
// if any, is a number not yet past; a token signed otherwise never verifies.
void check_signed_claims(std::string_view claims_text, std::uint64_t choice) {
    static const char* const kAlgorithms[] = {"HS256", "HS384", "HS512"};
    const std::string alg = kAlgorithms[choice % 3];
    const std::string claims(claims_text);
    auto verified = accounts::verify_token_text(accounts::sign_claims(alg, claims, kSecret));
    auto parsed = fuzz::parse_json<Json>(claims_text);
    if (!parsed || !parsed->is_object()) {
        expect(!verified, "claims that are not an object are refused");
    } else if (!parsed->contains("exp")) {
        expect(verified && *verified == parsed->dump(), "claims without exp verify as sent");
    } else if (!(*parsed)["exp"].is_number()) {
        expect(!verified, "a non-numeric exp is refused");
    } else {
        double margin = (*parsed)["exp"].get<double>() - static_cast<double>(unix_now());
        if (margin > 60) expect(verified && *verified == parsed->dump(), "live claims verify");
        if (margin < -60) expect(!verified, "expired claims are refused");
    }
    for (const std::string& forged : {accounts::sign_claims(alg, claims, "another-key"),
                                      accounts::sign_claims("none", claims, kSecret),
                                      accounts::sign_claims("HS256", claims, "")}) {
        expect(!accounts::verify_token_text(forged), "a token not signed with our key is refused");
    }
}

// Standard base64 from OpenSSL, turned into the URL alphabet without padding.
std::string reference_base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

void check_base64url(std::string_view bytes) {
    std::string encoded = accounts::base64url_encode(bytes);
    expect(encoded == reference_base64url(bytes), "base64url_encode agrees with OpenSSL");
    auto decoded = accounts::base64url_decode(encoded);
    expect(decoded && *decoded == bytes, "base64url round-trips");
}

// A fuzzed token is accepted only when its signature is our key's HMAC of its first two
// parts, under the algorithm its header names.
void check_token_text(std::string_view token) {
    auto verified = accounts::verify_token_text(std::string(token));
    auto via_guard = accounts::ExtractTokenAuth(request_with_token(token));
    if (via_guard) expect(verified.ok(), "the guard accepts only verified tokens");
    if (!verified) return;
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    expect(second != std::string_view::npos && token.find('.', second + 1) == std::string::npos,
           "a verified token has three parts");
    auto header =
        fuzz::parse_json<Json>(accounts::base64url_decode(token.substr(0, first)).value_or(""));
    expect(header && header->is_object() && header->contains("alg") && (*header)["alg"].is_string(),
           "a verified token names its algorithm");
    const std::string alg = (*header)["alg"].get<std::string>();
    const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                       : alg == "HS384" ? EVP_sha384()
                       : alg == "HS512" ? EVP_sha512()
                                        : nullptr;
    expect(md != nullptr, "a verified token uses an HMAC algorithm");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    std::string_view signed_part = token.substr(0, second);
    HMAC(md, kSecret, static_cast<int>(std::char_traits<char>::length(kSecret)),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
         &mac_size);
    std::string_view signature(reinterpret_cast<const char*>(mac), mac_size);
    expect(token.substr(second + 1) == reference_base64url(signature),
           "a verified token carries our signature");
}

std::uint64_t read_user_id(std::string_view text) {
    std::uint64_t id = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), id);
    if (result.ec != std::errc()) return 0;
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    use_fuzz_settings();
    auto [auth_uuid, after_uuid] = fuzz::split_line(fuzz::as_text(data, size));
    auto [user_id_text, text] = fuzz::split_line(after_uuid);
    std::uint64_t user_id = read_user_id(user_id_text);
    check_signed_round_trip(auth_uuid, user_id);
    check_signed_claims(text, user_id);
    check_base64url(text);
    check_token_text(text);
    return 0;
}
