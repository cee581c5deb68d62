#pragma once
// Google ID tokens: RS256-signed JWTs checked against Google's published keys, which are
// fetched over HTTPS and cached by key id.
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace lw::accounts {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// An RSA public key from the base64url modulus and exponent of a JSON Web Key.
Result<PublicKey> rsa_key_from_jwk(const std::string& n, const std::string& e);

// Key id -> key, from a JWKS document; keys that are not RSA signing keys are skipped.
Result<std::map<std::string, PublicKey>> parse_key_set(const std::string& json);

// Seconds from a Cache-Control value's max-age, when it has a usable one.
std::optional<std::chrono::seconds> max_age(std::string_view cache_control);

class GoogleKeyCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit GoogleKeyCache(std::string url, Clock clock = std::chrono::steady_clock::now,
                            std::chrono::seconds fetch_timeout = std::chrono::seconds(3));

    enum class Lookup { kFound, kUnknown, kUnavailable };
    struct Answer {
        Lookup lookup = Lookup::kUnknown;
        PublicKey key;
        std::string error;  // kUnavailable: why the keys could not be fetched
    };
    // Fetches when the cached set has expired, or once a minute for a key id it lacks. One
    // fetch at a time: callers that come while it runs wait for it and share its outcome.
    // A failed fetch is remembered for kFailurePause, and meanwhile nobody fetches; the last
    // good set keeps answering for its keys while refetches fail.
    Answer key(const std::string& kid);

    static constexpr std::chrono::seconds kFailurePause{30};

  private:
    // With mutex_ held: the answer from the set in hand, without fetching.
    Answer from_set(const std::string& kid) const;
    struct Fetched {
        std::map<std::string, PublicKey> keys;
        std::chrono::seconds lifetime{};
    };
    Result<Fetched> fetch() const;  // called without mutex_
    std::string url_;
    Clock clock_;
    std::chrono::seconds fetch_timeout_;
    std::mutex mutex_;
    std::condition_variable fetch_done_;
    bool fetching_ = false;
    std::uint64_t fetches_done_ = 0;  // waiters watch it move
    std::map<std::string, PublicKey> keys_;
    std::chrono::steady_clock::time_point expires_{};
    std::optional<std::chrono::steady_clock::time_point> last_unknown_refetch_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;  // the last fetch's, if failed
    std::string last_failure_;
};

enum class IdTokenVerdict { kValid, kRefused, kKeysUnavailable };
struct IdTokenCheck {
    IdTokenVerdict verdict = IdTokenVerdict::kRefused;
    std::string reason;  // kKeysUnavailable: the client's text for the answer
    // kValid: the token's `email` claim, when it has one, and whether Google vouches for it.
    std::optional<std::string> email;
    bool email_verified = false;
};

// A token for `client_id`, issued by Google to `google_uid`, unexpired, and signed with
// one of Google's keys. Claims are checked before any key is fetched.
IdTokenCheck verify_google_id_token(const std::string& token, const std::string& client_id,
                                    const std::string& google_uid, GoogleKeyCache& keys);

// The process-wide cache over GOOGLE_JWKS_URL (or Google's address when unset).
GoogleKeyCache& google_keys();

}  // namespace lw::accounts
