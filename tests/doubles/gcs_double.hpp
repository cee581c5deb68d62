#pragma once
// A Google Cloud Storage stand-in: the OAuth token endpoint, which checks the RS256 assertion
// against the service account's public key, and the media and multipart uploads, which want
// a live bearer token and a known bucket.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "doubles/running_server.hpp"
#include "http/context.hpp"

namespace lw::doubles {

struct GcsObject {
    std::string body;  // empty unless the double keeps bodies
    std::size_t size = 0;
    std::string content_type;
    std::string content_disposition;  // from a multipart upload's metadata; empty: none
};

struct GcsDoubleOptions {
    std::string client_email;
    std::shared_ptr<EVP_PKEY> key;  // its public half verifies assertions
    std::set<std::string> buckets = {"lodgeway"};
    std::int64_t expires_in = 3600;
    bool keep_bodies = true;
};

class GcsDouble {
  public:
    explicit GcsDouble(GcsDoubleOptions options);

    int port() const { return server_->port(); }
    std::string api_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::string token_url() const { return api_url() + "/token"; }

    void set_expires_in(std::int64_t seconds);
    // Every token issued so far stops working.
    void revoke_tokens();
    std::size_t token_requests() const;

    std::optional<GcsObject> object(const std::string& bucket, const std::string& name) const;
    std::size_t object_count() const;

  private:
    void issue_token(http::Context& ctx);
    void upload(http::Context& ctx);
    std::optional<std::string> assertion_problem(std::string_view assertion) const;

    GcsDoubleOptions options_;
    mutable std::mutex mutex_;
    std::size_t token_requests_ = 0;
    std::map<std::string, std::chrono::system_clock::time_point> tokens_;  // token -> expiry
    std::map<std::string, GcsObject> objects_;                             // "bucket/name"
    std::unique_ptr<RunningServer> server_;
};

}  // namespace lw::doubles
