/*
 * Serves public RSA keys over HTTP as JSON and signs tokens with their private halves, so a
 * verifier can be tested end to end. The test thread changes the keys, status and hold flag while
 * server threads read them, so these are shared under one mutex. The first key is stored before
 * the server starts. Fetches pass through serve(), which may wait there until release().
 */
#include "doubles/google_keys_double.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace lw::doubles {

namespace {

// Collects bits in a buffer and emits a character per 6 bits, without '=' padding. "M" is
// 01001101: 010011 gives 'T', the leftover 01 is filled up to 010000 and gives 'Q', so the result
// is "TQ".
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Bits already emitted stay in the buffer and drift off the top; the & 63 below masks them
        // out.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) std::abort();
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The number comes out big-endian without leading zero bytes, as a JWK wants it: the exponent
// 65537 is the bytes 01 00 01 and becomes "AQAB".
std::string big_number_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return base64url(bytes);
}

// Signs in two calls: the first, without a buffer, only reports how much room is needed.
std::string rs256(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        std::abort();
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        std::abort();
    // The first size was an upper bound; the second call stored the true length.
    signature.resize(size);
    return signature;
}

}  // namespace

GoogleKeysDouble::GoogleKeysDouble(std::string kid) {
    keys_[kid] = new_key();
    http::Router router;
    router.add("GET", "/certs", {[this](http::Context& ctx) { serve(ctx); }}, "certs");
    server_ = std::make_unique<RunningServer>(std::move(router));
}

// A handler still waiting in serve() would keep the server from finishing, so the hold ends first.
GoogleKeysDouble::~GoogleKeysDouble() {
    release();
    server_.reset();
}

void GoogleKeysDouble::answer_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void GoogleKeysDouble::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void GoogleKeysDouble::release() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

void GoogleKeysDouble::rotate(const std::string& kid) {
    // Key generation is slow, so it runs before the lock is taken.
    auto key = new_key();
    std::lock_guard lock(mutex_);
    keys_.clear();
    keys_[kid] = std::move(key);
}

void GoogleKeysDouble::set_cache_control(std::string value) {
    std::lock_guard lock(mutex_);
    cache_control_ = std::move(value);
}

void GoogleKeysDouble::serve(http::Context& ctx) {
    // Counted before the wait, so a test can see that a held fetch has arrived.
    ++fetches_;
    nlohmann::json set = {{"keys", nlohmann::json::array()}};
    std::unique_lock lock(mutex_);
    // Waiting gives up the mutex, so setters work meanwhile; status, keys and cache header are
    // read afterwards and show their latest values.
    released_.wait(lock, [this] { return !holding_; });
    if (status_ != 200) return ctx.response.text(status_, "text/plain", "key server failure");
    for (const auto& [kid, key] : keys_) {
        set["keys"].push_back({{"kty", "RSA"},
                               {"alg", "RS256"},
                               {"use", "sig"},
                               {"kid", kid},
                               {"n", big_number_param(key.get(), OSSL_PKEY_PARAM_RSA_N)},
                               {"e", big_number_param(key.get(), OSSL_PKEY_PARAM_RSA_E)}});
    }
    ctx.response.text(200, "application/json; charset=UTF-8", set.dump());
    if (!cache_control_.empty()) ctx.response.set_header("Cache-Control", cache_control_);
}

std::string GoogleKeysDouble::sign(const std::string& claims_json, const std::string& kid,
                                   const std::string& alg) const {
    std::shared_ptr<EVP_PKEY> key;
    {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(kid);
        // The shared pointer keeps the key alive for signing outside the lock, even if rotate()
        // drops it from the map.
        key = it != keys_.end() ? it->second : new_key();
    }
    nlohmann::json header = {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
    std::string input = base64url(header.dump()) + "." + base64url(claims_json);
    return input + "." + base64url(rs256(key.get(), input));
}

// The 256 filler bytes match the length of an RS256 signature by a 2048-bit key, 342 characters
// once encoded.
std::string unsigned_token(const std::string& header_json, const std::string& claims_json) {
    return base64url(header_json) + "." + base64url(claims_json) + "." +
           base64url(std::string(256, '\x5a'));
}

}  // namespace lw::doubles
