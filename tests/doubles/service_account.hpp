#pragma once
// A Google service account made at test time: a fresh RSA key and its key file.
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace lw::doubles {

struct TestServiceAccount {
    std::string client_email;
    std::string private_key_id;
    std::shared_ptr<EVP_PKEY> key;  // the pair; the GCS double checks with its public half
    std::string private_key_pem;

    // The key file as Google issues it; token_uri points nowhere, it must not be used.
    std::string key_file_json() const;
};

TestServiceAccount make_service_account(
    std::string client_email = "uploader@lodgeway-test.iam.gserviceaccount.com");

}  // namespace lw::doubles
