/*
 * Generates an RSA key, keeps it both as an OpenSSL object and as PEM text, and can write the
 * account out as a JSON key file.
 */
#include "doubles/service_account.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace lw::doubles {

std::string TestServiceAccount::key_file_json() const {
    // The ordered type keeps the fields in the order written here; plain json would sort them by
    // name.
    nlohmann::ordered_json file = {
        {"type", "service_account"},
        {"project_id", "lodgeway-test"},
        {"private_key_id", private_key_id},
        {"private_key", private_key_pem},
        {"client_email", client_email},
        {"client_id", "1234567890"},
        {"auth_uri", "https://accounts.invalid/o/oauth2/auth"},
        {"token_uri", "https://token-uri-must-not-be-used.invalid/token"},
    };
    return file.dump(2);
}

TestServiceAccount make_service_account(std::string client_email) {
    TestServiceAccount account;
    account.client_email = std::move(client_email);
    account.private_key_id = "lw-test-key-1";
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) std::abort();
    // The shared pointer now owns the key; the raw pointer below is only borrowed.
    account.key.reset(key, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied before the BIO is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    account.private_key_pem.assign(data, static_cast<std::size_t>(length));
    return account;
}

}  // namespace lw::doubles
