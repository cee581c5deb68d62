#pragma once
// Google's public signing keys as a JWKS document, and ID tokens signed with the matching
// private keys, made at test time.
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "doubles/running_server.hpp"

namespace lw::doubles {

class GoogleKeysDouble {
  public:
    // Serves one fresh key under `kid`.
    explicit GoogleKeysDouble(std::string kid = "key-1");
    // Lets held answers go before the server stops.
    ~GoogleKeysDouble();
    GoogleKeysDouble(const GoogleKeysDouble&) = delete;
    GoogleKeysDouble& operator=(const GoogleKeysDouble&) = delete;

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/certs";
    }
    std::size_t fetches() const { return fetches_; }

    // Serves a fresh key under `kid` in place of the old ones.
    void rotate(const std::string& kid);
    void set_cache_control(std::string value);
    // The status of the answers from now on (200, the key set, at first; else a short text).
    void answer_with(int status);
    // Holds every answer from now on until release() or the double's end.
    void hold();
    void release();

    // A compact JWS over `claims_json` with the key of `kid` (any header `alg` text, but
    // always an RS256 signature); an unknown `kid` signs with a key nobody publishes.
    std::string sign(const std::string& claims_json, const std::string& kid,
                     const std::string& alg = "RS256") const;

  private:
    void serve(http::Context& ctx);
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
    std::string cache_control_ = "public, max-age=3600";
    int status_ = 200;
    bool holding_ = false;
    std::condition_variable released_;
    std::atomic<std::size_t> fetches_{0};
    std::unique_ptr<RunningServer> server_;
};

// "header.claims.signature" with filler bytes for a signature: for tokens refused before
// any signature is checked.
std::string unsigned_token(const std::string& header_json, const std::string& claims_json);

}  // namespace lw::doubles
