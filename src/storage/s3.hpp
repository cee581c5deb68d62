#pragma once
// The S3-compatible back end: a virtual-hosted PUT signed with AWS signature version 4.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/content_type.hpp"
#include "util/result.hpp"

namespace lw::storage {

// DO_ENDPOINT as "[scheme://]host[:port]"; the scheme is http or https (the default).
struct S3Endpoint {
    std::string scheme;
    std::string host;
    std::string port;  // empty: the scheme's own
};
Result<S3Endpoint> parse_endpoint(std::string_view text);

class S3Client {
  public:
    S3Client(S3Endpoint endpoint, std::string region, std::string access_key,
             std::string secret_key, std::chrono::seconds timeout);

    // The credential settings left empty ("DO_REGION, DO_SECRET_KEY"), or "". The client is
    // made all the same, as a lazy client would be, and every upload then fails.
    const std::string& missing_settings() const { return missing_; }

    // scheme://BUCKET.host[:port]/KEY, the key percent-encoded but for its '/'.
    std::string object_url(std::string_view bucket, std::string_view key) const;

    // Puts a public-read object with the type's Content-Type and, when it has one, its
    // Content-Disposition (both signed, as every header sent is). The error is curl's text or
    // S3's "Code: Message (HTTP n)".
    Status put_object(std::string_view bucket, std::string_view key, std::string_view body,
                      const StoredType& type) const;

  private:
    S3Endpoint endpoint_;
    std::string region_;
    std::string access_key_;
    std::string secret_key_;
    std::chrono::seconds timeout_;
    std::string missing_;
};

// The client from DO_ENDPOINT, DO_REGION, DO_ACCESS_KEY, DO_SECRET_KEY and STORAGE_TIMEOUT;
// fails only when the endpoint cannot be parsed. The bucket is named on each upload.
Result<std::shared_ptr<S3Client>> InitializeS3DigitalOceanSpaces(std::string_view bucket_name);

// Hex SHA-256, the payload hash S3 wants in x-amz-content-sha256.
std::string sha256_hex(std::string_view bytes);

}  // namespace lw::storage
