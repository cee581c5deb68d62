/*
 * Checks a Google-issued ID token and keeps the RSA keys needed for that. verify_google_id_token
 * splits the token, tests its header and claims, then asks a GoogleKeyCache for the key named by
 * `kid` and verifies the signature over the raw text. On a miss the cache downloads the key set,
 * which parse_key_set turns into OpenSSL keys and max_age gives a lifetime. Callers of the cache
 * share its state under one mutex, which is released during the download, so a flag and a counter
 * coordinate the threads that wait.
 */
#include "accounts/google_id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "accounts/tokens.hpp"
#include "config/settings.hpp"
#include "net/http_client.hpp"

namespace lw::accounts {

namespace {

using std::chrono::seconds;

constexpr auto kDefaultLifetime = std::chrono::hours(1);
// Upper limit for a lifetime the server announces: max-age=999999999 is cut to 604800 seconds, so
// a key set is never counted as fresh for longer than a week.
constexpr auto kLongestLifetime = std::chrono::hours(24 * 7);
constexpr auto kUnknownKidPause = std::chrono::minutes(1);
constexpr int kMinimumModulusBits = 2048;

// Passing the free function as a template argument keeps the deleter stateless, so these handles
// store no function pointer and every early return releases what was allocated.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Accepts padded and unpadded base64url by dropping trailing '='. Empty input gives nullopt, which
// is how a JWK without n or e is refused, since parse_key_set passes a missing member as an empty
// string.
std::optional<std::string> decode_unpadded(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return base64url_decode(text);
}

// Reads the bytes as an unsigned big-endian integer, so 01 00 01 becomes 65537. The result is null
// when OpenSSL cannot allocate, and the caller has to test for that.
BigNum big_number(const std::string& bytes) {
    return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes above 127 would be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text, so it is valid only as long as that storage is.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

struct TokenParts {
    nlohmann::json header, claims;
    // signing_input holds the first two segments still encoded, because the signature covers those
    // exact characters; re-serialising the parsed JSON could change them.
    std::string signing_input, signature;
};

// Needs exactly two dots. For "a.b.c" they are at 1 and 3, so the segments are "a", "b" and "c"
// and the signing input is "a.b". An empty signature is refused here as well.
std::optional<TokenParts> split_token(const std::string& token) {
    auto first = token.find('.');
    // When there is no first dot, npos is carried over as it is; npos + 1 would wrap to 0 and
    // restart the search from the beginning.
    auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        return std::nullopt;
    std::string_view text = token;
    auto header = base64url_decode(text.substr(0, first));
    auto claims = base64url_decode(text.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(text.substr(second + 1));
    if (!header || !claims || !signature || signature->empty()) return std::nullopt;
    TokenParts parts;
    // The final false turns parse exceptions off. Bad JSON then yields a discarded value, which
    // fails the is_object test below just as an array or a number does.
    parts.header = nlohmann::json::parse(*header, nullptr, false);
    parts.claims = nlohmann::json::parse(*claims, nullptr, false);
    if (!parts.header.is_object() || !parts.claims.is_object()) return std::nullopt;
    parts.signing_input = std::string(text.substr(0, second));
    parts.signature = std::move(*signature);
    return parts;
}

bool string_claim_is(const nlohmann::json& claims, const char* name, const std::string& want) {
    auto it = claims.find(name);
    // The type is tested before get, which would throw on a claim that is not a string.
    return it != claims.end() && it->is_string() && it->get<std::string>() == want;
}

// `aud` may be one text or a list of them.
bool audience_includes(const nlohmann::json& claims, const std::string& client_id) {
    auto it = claims.find("aud");
    if (it == claims.end()) return false;
    if (it->is_string()) return it->get<std::string>() == client_id;
    if (!it->is_array()) return false;
    for (const auto& a : *it) {
        if (a.is_string() && a.get<std::string>() == client_id) return true;
    }
    return false;
}

// Returns the reason for the first check that fails, or an empty string when all of them pass.
std::string claims_problem(const nlohmann::json& claims, const std::string& client_id,
                           const std::string& google_uid) {
    if (!string_claim_is(claims, "iss", "accounts.google.com") &&
        !string_claim_is(claims, "iss", "https://accounts.google.com"))
        return "issuer is not Google";
    if (!audience_includes(claims, client_id)) return "token is for another client";
    auto exp = claims.find("exp");
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Reading exp as a double accepts whole and fractional numbers. There is no allowance for
    // clock skew, and equality counts as expired: exp 1000 is refused at 1000.0, while exp 1001
    // still passes at 1000.5.
    if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= now)
        return "token is expired";
    if (!string_claim_is(claims, "sub", google_uid)) return "token is for another account";
    return {};
}

bool signature_matches(const PublicKey& key, const TokenParts& parts) {
    DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    // EVP_DigestVerify can return zero or a negative number on failure, so the result must be
    // compared with 1; treating it as a boolean would accept an error as a match.
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(parts.signature.data()),
                            parts.signature.size(),
                            reinterpret_cast<const unsigned char*>(parts.signing_input.data()),
                            parts.signing_input.size()) == 1;
}

}  // namespace

// Builds the key through OpenSSL's parameter interface. The two BIGNUMs must outlive the builder's
// conversion to params, because the builder only refers to them until then.
Result<PublicKey> rsa_key_from_jwk(const std::string& n, const std::string& e) {
    auto modulus = decode_unpadded(n);
    auto exponent = decode_unpadded(e);
    if (!modulus || !exponent) return fail("key has no usable n or e");
    BigNum bn_n = big_number(*modulus), bn_e = big_number(*exponent);
    if (!bn_n || !bn_e) return fail("key has no usable n or e");
    // Counts significant bits, not bytes: a 256-byte modulus with its top bit set has 2048 and
    // passes, but with that bit clear it has 2047 and is refused.
    if (BN_num_bits(bn_n.get()) < kMinimumModulusBits) return fail("key is too short");
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return fail("out of memory");
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return fail("key is not a valid RSA key");
    // Ownership of the raw key moves to the shared pointer, so a caller can go on verifying with a
    // key after the cache has replaced its set.
    return PublicKey(key, EVP_PKEY_free);
}

// Only a malformed document is an error. Unusable entries are dropped one by one, so the result
// can be an empty map that still counts as success.
Result<std::map<std::string, PublicKey>> parse_key_set(const std::string& json) {
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
        return fail("the key set is not a JSON object with a list of keys");
    std::map<std::string, PublicKey> keys;
    for (const auto& k : doc["keys"]) {
        // Gives an empty string for a member that is absent or not text, which lets the checks
        // below treat both cases alike without exceptions.
        auto text = [&](const char* name) {
            return k.is_object() && k.contains(name) && k[name].is_string()
                       ? k[name].get<std::string>()
                       : std::string();
        };
        if (text("kty") != "RSA" || text("kid").empty()) continue;
        // `use` and `alg` are optional in a JWK, so they exclude a key only when present with
        // another value.
        if (!text("use").empty() && text("use") != "sig") continue;
        if (!text("alg").empty() && text("alg") != "RS256") continue;
        auto key = rsa_key_from_jwk(text("n"), text("e"));
        // If two usable entries carry the same kid, the later one wins.
        if (key) keys[text("kid")] = *key;
    }
    return keys;
}

// Walks the comma-separated directives. In "public, max-age=600" the first pass discards "public",
// and the second trims and lowers the rest to "max-age=600" and returns 600 seconds.
std::optional<std::chrono::seconds> max_age(std::string_view cache_control) {
    while (!cache_control.empty()) {
        auto comma = cache_control.find(',');
        std::string directive = lower(trim(cache_control.substr(0, comma)));
        cache_control = comma == std::string_view::npos ? "" : cache_control.substr(comma + 1);
        if (!directive.starts_with("max-age=")) continue;
        std::string digits = directive.substr(8);
        // At most nine digits keeps std::stoll from throwing on overflow. An unusable max-age ends
        // the search with nullopt; later directives are not tried.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::min<std::chrono::seconds>(
            seconds(std::stoll(digits)), std::chrono::duration_cast<seconds>(kLongestLifetime));
    }
    return std::nullopt;
}

GoogleKeyCache::GoogleKeyCache(std::string url, Clock clock, std::chrono::seconds fetch_timeout)
    : url_(std::move(url)), clock_(std::move(clock)), fetch_timeout_(fetch_timeout) {}

GoogleKeyCache::Answer GoogleKeyCache::from_set(const std::string& kid) const {
    // The key lookup comes before the failure check so that a stale set still answers for its
    // keys. A kid that is absent after a failed fetch is reported as unavailable, since a newer
    // set might have contained it.
    if (auto it = keys_.find(kid); it != keys_.end()) return Answer{Lookup::kFound, it->second, {}};
    if (failed_at_) return Answer{Lookup::kUnavailable, {}, last_failure_};
    return Answer{Lookup::kUnknown, {}, {}};
}

GoogleKeyCache::Answer GoogleKeyCache::key(const std::string& kid) {
    std::unique_lock lock(mutex_);
    auto now = clock_();
    // expires_ starts at the clock's epoch, so with a clock reading later than that the first call
    // goes on to fetch.
    if (now < expires_) {
        if (keys_.contains(kid)) return from_set(kid);
        // A made-up key id must not make every sign-in a fetch.
        if (last_unknown_refetch_ && now - *last_unknown_refetch_ < kUnknownKidPause)
            return Answer{Lookup::kUnknown, {}, {}};
    }
    if (fetching_) {
        // Share the fetch under way rather than start another once it ends.
        std::uint64_t seen = fetches_done_;
        // Waiting for the counter to move, not for fetching_ to clear, also works when another
        // thread starts a new fetch before this one wakes up.
        fetch_done_.wait(lock, [&] { return fetches_done_ != seen; });
        return from_set(kid);
    }
    // A key server that just failed is not asked again until the pause is over: the stale
    // set answers for the keys it has, and the failure for the others.
    if (failed_at_ && now - *failed_at_ < kFailurePause) return from_set(kid);
    // Stamped only when the set is still fresh, meaning the unknown kid alone caused the fetch. A
    // fetch due to expiry does not use up the one refetch allowed per minute.
    if (now < expires_) last_unknown_refetch_ = now;
    // The flag must be set before the mutex is released, or a second caller could start its own
    // download. fetch() reads only url_ and fetch_timeout_, which stay unchanged after
    // construction, so it needs no lock.
    fetching_ = true;
    lock.unlock();
    auto fetched = fetch();
    lock.lock();
    fetching_ = false;
    ++fetches_done_;
    if (fetched) {
        keys_ = std::move(fetched->keys);
        // The clock is read again because `now` dates from before the download; the lifetime
        // counts from the moment the set is stored.
        expires_ = clock_() + fetched->lifetime;
        failed_at_.reset();
        last_failure_.clear();
    } else {
        // keys_ and expires_ are left alone on failure, and the pause runs from the end of the
        // attempt, so a slow timeout does not eat into it.
        failed_at_ = clock_();
        last_failure_ = fetched.error();
    }
    fetch_done_.notify_all();
    return from_set(kid);
}

Result<GoogleKeyCache::Fetched> GoogleKeyCache::fetch() const {
    const std::string prefix = "could not fetch Google keys: ";
    net::OutgoingRequest request;
    request.url = url_;
    request.timeout = fetch_timeout_;
    request.connect_timeout = fetch_timeout_;
    request.response_headers = {"Cache-Control"};
    auto response = net::perform(request);
    if (!response) return fail(prefix + response.error());
    if (response->status != 200)
        return fail(prefix + "the key server answered " + std::to_string(response->status));
    auto keys = parse_key_set(response->body);
    if (!keys) return fail(prefix + keys.error());
    std::optional<seconds> lifetime;
    for (const auto& [name, value] : response->headers) lifetime = max_age(value);
    // The default applies only when no lifetime was parsed. max-age=0 is a valid value and gives a
    // set that has already expired at the next call.
    return Fetched{std::move(*keys),
                   lifetime.value_or(std::chrono::duration_cast<seconds>(kDefaultLifetime))};
}

IdTokenCheck verify_google_id_token(const std::string& token, const std::string& client_id,
                                    const std::string& google_uid, GoogleKeyCache& keys) {
    auto refused = [](std::string why) {
        return IdTokenCheck{IdTokenVerdict::kRefused, why, std::nullopt, false};
    };
    auto parts = split_token(token);
    if (!parts) return refused("token is malformed");
    // Only Google's own algorithm: never "none" or a shared-secret one.
    if (!string_claim_is(parts->header, "alg", "RS256")) return refused("token is not RS256");
    auto kid = parts->header.find("kid");
    if (kid == parts->header.end() || !kid->is_string() || kid->get<std::string>().empty())
        return refused("token names no key");
    if (std::string problem = claims_problem(parts->claims, client_id, google_uid);
        !problem.empty())
        return refused(problem);
    auto found = keys.key(kid->get<std::string>());
    // Kept apart from a refusal so that the caller can tell a key server outage from a bad token.
    if (found.lookup == GoogleKeyCache::Lookup::kUnavailable)
        return IdTokenCheck{IdTokenVerdict::kKeysUnavailable, found.error, std::nullopt, false};
    if (found.lookup == GoogleKeyCache::Lookup::kUnknown) return refused("unknown key");
    if (!signature_matches(found.key, *parts)) return refused("signature does not match");
    // The email claims are copied only after the signature has matched, so a refused token never
    // yields an address.
    IdTokenCheck valid{IdTokenVerdict::kValid, {}, std::nullopt, false};
    if (auto email = parts->claims.find("email");
        email != parts->claims.end() && email->is_string())
        valid.email = email->get<std::string>();
    // Google has sent this claim both as a boolean and as the text "true".
    auto verified = parts->claims.find("email_verified");
    valid.email_verified = verified != parts->claims.end() &&
                           ((verified->is_boolean() && verified->get<bool>()) ||
                            string_claim_is(parts->claims, "email_verified", "true"));
    return valid;
}

GoogleKeyCache& google_keys() {
    const config::Settings& s = config::settings();
    // The static is initialised once, even with concurrent first calls. URL and timeout are read
    // at that moment, and later changes to the settings do not reach the cache.
    static GoogleKeyCache cache(
        s.google_jwks_url.empty() ? config::kDefaultGoogleJwksUrl : s.google_jwks_url,
        std::chrono::steady_clock::now,
        config::parse_seconds_setting(s.google_keys_timeout,
                                      seconds(config::kDefaultGoogleKeysTimeout)));
    return cache;
}

}  // namespace lw::accounts
