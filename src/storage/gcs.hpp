#pragma once
// The Google Cloud Storage back end: a service account's RS256-signed assertion buys an
// OAuth token, which authorises a multipart upload (the object's metadata, then its bytes).
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/content_type.hpp"
#include "util/result.hpp"

namespace lw::storage {

inline constexpr const char* kStorageScope =
    "https://www.googleapis.com/auth/devstorage.read_write";

struct ServiceAccount {
    std::string client_email;
    std::string private_key_id;
    std::shared_ptr<EVP_PKEY> key;  // RSA
};

// A key file: a JSON object with type "service_account", client_email and an RSA private_key
// in PEM form. Its token_uri is not used; the token address is a setting.
Result<ServiceAccount> parse_service_account(std::string_view json_text);
Result<ServiceAccount> load_service_account(const std::string& path);

class GcsClient {
  public:
    GcsClient(ServiceAccount account, std::string api_url, std::string token_url,
              std::chrono::seconds timeout);

    // Stores `body` as object `key` of `bucket`, with the type's contentType and, when it has
    // one, its contentDisposition. A refused token is dropped from the cache; nothing is
    // retried.
    Status upload(std::string_view bucket, std::string_view key, std::string_view body,
                  const StoredType& type);

    // The signed JWT assertion for a token request made at `unix_now`.
    Result<std::string> assertion(std::int64_t unix_now) const;

  private:
    Result<std::string> token();
    Result<std::string> fetch_token(std::chrono::steady_clock::time_point& refresh_at);
    void drop_token(const std::string& refused);

    ServiceAccount account_;
    std::string api_url_;
    std::string token_url_;
    std::chrono::seconds timeout_;

    std::mutex refresh_mutex_;  // one token request at a time
    std::mutex state_mutex_;
    std::string token_;
    std::chrono::steady_clock::time_point refresh_at_;
};

// The client from the key file public/template/GCS_SERVICE_ACCOUNT_FILE_PATH.json and the
// GCS_API_URL, GCS_TOKEN_URL and STORAGE_TIMEOUT settings. Makes no network call.
Result<std::shared_ptr<GcsClient>> InitializeGoogleStorage(std::string_view bucket_name);

}  // namespace lw::storage
