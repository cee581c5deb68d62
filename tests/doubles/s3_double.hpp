#pragma once
// An S3 stand-in: virtual-hosted PUT Object only, every request's SigV4 signature verified,
// S3's XML errors. `DO_ENDPOINT=endpoint()` reaches it: curl resolves *.localhost itself.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doubles/running_server.hpp"
#include "http/message.hpp"

namespace lw::doubles {

struct S3Object {
    std::string body;  // empty unless the double keeps bodies
    std::size_t size = 0;
    std::string sha256_hex;
    std::string content_type;
    std::string content_disposition;  // empty when none was sent
    std::string acl;
};

struct S3DoubleOptions {
    std::string region = "sgp1";
    std::string access_key = "LWTESTACCESSKEY";
    std::string secret_key = "lw-test-secret-key";
    std::set<std::string> buckets = {"lodgeway"};
    bool keep_bodies = true;  // the benchmark keeps only sizes and hashes
};

class S3Double {
  public:
    explicit S3Double(S3DoubleOptions options = {});

    int port() const { return server_->port(); }
    std::string endpoint() const { return "http://localhost:" + std::to_string(port()); }
    const S3DoubleOptions& options() const { return options_; }

    std::optional<S3Object> object(const std::string& bucket, const std::string& key) const;
    std::vector<std::string> keys(const std::string& bucket) const;
    std::size_t object_count() const;

    // The last request as received, for replays (kept only with keep_bodies).
    http::Request last_request() const;
    // Moves the double's clock, to try the time window.
    void set_clock_offset(std::chrono::seconds offset);

  private:
    void put_object(http::Context& ctx);

    S3DoubleOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, S3Object> objects_;  // "bucket/key"
    http::Request last_request_;
    std::chrono::seconds clock_offset_{0};
    std::unique_ptr<RunningServer> server_;
};

}  // namespace lw::doubles
