// The Google Cloud Storage back end against the token-verifying double.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "doubles/gcs_double.hpp"
#include "doubles/service_account.hpp"
#include "storage/gcs.hpp"
#include "storage_fixture.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw;
using namespace lw::test;

namespace {

const doubles::TestServiceAccount& gcs_test_account() {
    static const doubles::TestServiceAccount account = doubles::make_service_account();
    return account;
}

class GcsUpload : public UploadTest {
  protected:
    void SetUp() override { use_key_file(gcs_test_account().key_file_json()); }

    void use_key_file(const std::string& json,
                      const std::function<void(config::Settings&)>& change = {}) {
        write_file("public/template/uploader.json", json);
        config::Settings s = storage_settings("gcs");
        s.gcs_credentials_file = "uploader";
        s.gcs_api_url = gcs_.api_url() + "/";
        s.gcs_token_url = gcs_.token_url();
        if (change) change(s);
        config::replace_settings(s);
        auto client = storage::InitializeGoogleStorage(s.bucket_name);
        ASSERT_TRUE(client.ok()) << client.error();
        storage::set_gcs_client(*client);
    }

    Result<std::string> upload(const TestFile& file, std::string_view path = "/user") {
        return storage::SwitchUpload(file.part(), path);
    }

    static std::string key_of(const std::string& address) {
        const std::string prefix = "https://storage.googleapis.com/lodgeway/";
        EXPECT_TRUE(address.starts_with(prefix)) << address;
        return address.substr(prefix.size());
    }

    ScratchDirectory scratch_;
    doubles::GcsDouble gcs_{
        {.client_email = gcs_test_account().client_email, .key = gcs_test_account().key}};
    TestFile photo_{"receipt.jpeg", jpeg_bytes()};
};

TEST_F(GcsUpload, StoresTheBytesAndPrintsFolderNameAndKey) {
    testing::internal::CaptureStdout();
    auto address = upload(photo_, "/proof_of_payment");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(address.ok()) << address.error();
    std::string key = key_of(*address);
    auto stored = gcs_.object("lodgeway", key);
    ASSERT_TRUE(stored) << key;
    EXPECT_EQ(stored->body, photo_.bytes);
    EXPECT_EQ(stored->content_type, "image/jpeg");
    EXPECT_EQ(stored->content_disposition, "");

    std::size_t slash = key.rfind('/');
    EXPECT_EQ(printed, key.substr(0, slash) + "\n" + key.substr(slash + 1) + "\n" + key + "\n");
    EXPECT_TRUE(key.starts_with("public/data_upload/proof_of_payment/")) << key;
}

// Whatever the name, content that a browser would run is stored as a download of no
// particular type; passive images and documents keep the type their content has. The bytes
// arrive whole, even when they look like the multipart framing around them.
TEST_F(GcsUpload, ScriptsNamedAsImagesAreStoredAsDownloads) {
    std::vector<ExpectedObject> cases = expected_objects();
    cases.push_back(
        {{"png ending like a part", png_bytes() + "\r\n--lodgeway-\r\n\r\n--\r\n", "image/png"},
         "image/png",
         ""});
    const char* names[] = {"x.png", "x.jpg", "x.jpeg"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExpectedObject& c = cases[i];
        TestFile file{names[i % std::size(names)], c.sample.bytes};
        auto address = upload(file);
        ASSERT_TRUE(address.ok()) << c.sample.what << ": " << address.error();
        auto stored = gcs_.object("lodgeway", key_of(*address));
        ASSERT_TRUE(stored) << c.sample.what;
        EXPECT_EQ(stored->body, file.bytes) << c.sample.what;
        EXPECT_EQ(stored->content_type, c.type) << c.sample.what;
        EXPECT_EQ(stored->content_disposition, c.disposition) << c.sample.what;
    }
    EXPECT_EQ(gcs_.object_count(), cases.size());
}

TEST_F(GcsUpload, RefusedFilesPrintAndSendNothing) {
    testing::internal::CaptureStdout();
    TestFile gif{"anim.gif", "GIF89a"};
    auto address = upload(gif);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error(), storage::kBadExtension);
    EXPECT_EQ(gcs_.token_requests(), 0u);
    EXPECT_EQ(gcs_.object_count(), 0u);
}

TEST_F(GcsUpload, OneTokenServesManyUploads) {
    ASSERT_TRUE(upload(photo_).ok());
    ASSERT_TRUE(upload(photo_).ok());
    EXPECT_EQ(gcs_.token_requests(), 1u);
    EXPECT_EQ(gcs_.object_count(), 2u);
}

TEST_F(GcsUpload, ATokenCloseToExpiryIsReplacedEachTime) {
    gcs_.set_expires_in(30);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(photo_).ok());
    EXPECT_EQ(gcs_.token_requests(), 3u);
}

TEST_F(GcsUpload, ARevokedTokenFailsOneUploadAndTheNextGetsANewOne) {
    ASSERT_TRUE(upload(photo_).ok());
    gcs_.revoke_tokens();
    auto refused = upload(photo_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "failed to close writer: Invalid Credentials (HTTP 401)");
    ASSERT_TRUE(upload(photo_).ok());
    EXPECT_EQ(gcs_.token_requests(), 2u);
    EXPECT_EQ(gcs_.object_count(), 2u);
}

TEST_F(GcsUpload, FailuresNameTheirCause) {
    SilentPeer silent;
    auto other_key = doubles::make_service_account(gcs_test_account().client_email);
    struct Case {
        std::string name;
        std::string key_file;
        std::function<void(config::Settings&)> change;
        std::string error_start;
    };
    const Case cases[] = {
        {"another key",
         other_key.key_file_json(),
         {},
         "failed to close writer: token request: invalid_grant: Invalid JWT Signature. (HTTP "
         "400)"},
        {"unknown bucket", gcs_test_account().key_file_json(),
         [](auto& s) { s.bucket_name = "elsewhere"; },
         "failed to close writer: The specified bucket does not exist. (HTTP 404)"},
        {"token address closed", gcs_test_account().key_file_json(),
         [](auto& s) { s.gcs_token_url = "http://127.0.0.1:" + std::to_string(free_port()); },
         "failed to close writer: token request: Couldn't connect to server"},
        {"silent token address", gcs_test_account().key_file_json(),
         [&](auto& s) {
             s.gcs_token_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
             s.storage_timeout = "1";
         },
         "failed to close writer: token request: Timeout was reached"},
        {"silent storage address", gcs_test_account().key_file_json(),
         [&](auto& s) {
             s.gcs_api_url = "http://127.0.0.1:" + std::to_string(silent.port());
             s.storage_timeout = "1";
         },
         "failed to close writer: Timeout was reached"},
        {"empty bucket", gcs_test_account().key_file_json(), [](auto& s) { s.bucket_name.clear(); },
         "failed to close writer: no bucket: NAME_BUCKET empty"},
    };
    for (const auto& c : cases) {
        use_key_file(c.key_file, c.change);
        auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        auto address = upload(photo_);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(address.ok()) << c.name;
        EXPECT_TRUE(address.error().starts_with(c.error_start))
            << c.name << ": " << address.error();
        // The three lines come before any failure.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.name;
    }
    EXPECT_EQ(gcs_.object_count(), 0u);
}

TEST_F(GcsUpload, SixteenConcurrentUploadsShareOneToken) {
    std::vector<Result<std::string>> addresses(16, Result<std::string>(fail("not run")));
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        threads.emplace_back([&, i] { addresses[i] = upload(photo_); });
    }
    for (auto& t : threads) t.join();
    std::string printed = testing::internal::GetCapturedStdout();
    std::set<std::string> distinct;
    for (const auto& a : addresses) {
        ASSERT_TRUE(a.ok()) << a.error();
        distinct.insert(*a);
        EXPECT_TRUE(gcs_.object("lodgeway", key_of(*a)));
        // Each upload's three lines stay together.
        std::string key = key_of(*a);
        std::size_t slash = key.rfind('/');
        std::string lines = key.substr(0, slash) + "\n" + key.substr(slash + 1) + "\n" + key + "\n";
        EXPECT_NE(printed.find(lines), std::string::npos) << key;
    }
    EXPECT_EQ(distinct.size(), 16u);
    EXPECT_EQ(gcs_.object_count(), 16u);
    EXPECT_EQ(gcs_.token_requests(), 1u);
}

// The double itself: a good assertion is accepted, and one altered byte anywhere is not.
TEST_F(GcsUpload, TheDoubleRefusesAlteredAssertions) {
    auto client = storage::gcs_client();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto assertion = client->assertion(now);
    ASSERT_TRUE(assertion.ok()) << assertion.error();
    auto ask = [&](const std::string& text) {
        std::string body =
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + text;
        return request(gcs_.port(), "POST", "/token",
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    };
    EXPECT_EQ(ask(*assertion).status, 200);
    std::size_t first_dot = assertion->find('.'), second_dot = assertion->rfind('.');
    for (std::size_t at : {std::size_t{5}, first_dot + 5, second_dot + 5}) {
        std::string altered = *assertion;
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        auto reply = ask(altered);
        EXPECT_EQ(reply.status, 400) << at;
        EXPECT_NE(reply.body.find("invalid_grant"), std::string::npos) << reply.body;
    }
    EXPECT_NE(ask(*client->assertion(now - 7200)).body.find("invalid_grant"), std::string::npos);
}

TEST(GcsKeyFile, MustBeAServiceAccountWithAnRsaKey) {
    const auto& account = gcs_test_account();
    auto with = [&](const char* member, nlohmann::json value) {
        auto file = nlohmann::json::parse(account.key_file_json());
        if (value.is_null()) {
            file.erase(member);
        } else {
            file[member] = value;
        }
        return file.dump();
    };
    std::string pem = account.private_key_pem;
    std::string broken_pem = pem;
    broken_pem[pem.find('\n') + 10] = '!';  // not a base64 character
    const std::pair<std::string, std::string> cases[] = {
        {"not json at all", "the key file is not a JSON object"},
        {"[1, 2]", "the key file is not a JSON object"},
        {with("type", "authorized_user"), "the key file is not of type service_account"},
        {with("client_email", nullptr), "the key file has no client_email"},
        {with("private_key", nullptr), "the key file has no private_key"},
        {with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "the key file's private_key is not an RSA key in PEM form"},
        {with("private_key", broken_pem),
         "the key file's private_key is not an RSA key in PEM form"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = storage::parse_service_account(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error);
    }
    auto good = storage::parse_service_account(with("token_uri", "ftp://ignored"));
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good->client_email, account.client_email);
    EXPECT_EQ(good->private_key_id, "lw-test-key-1");
}

TEST(GcsKeyFile, AnEllipticCurveKeyIsRefused) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ASSERT_NE(ec, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), ec, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(ec);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    auto file = nlohmann::json::parse(gcs_test_account().key_file_json());
    file["private_key"] = std::string(data, static_cast<std::size_t>(length));
    auto parsed = storage::parse_service_account(file.dump());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "the key file's private_key is not an RSA key in PEM form");
}

TEST(GcsKeyFile, AMissingFileNamesThePathAndReason) {
    ScratchDirectory scratch;
    auto loaded = storage::load_service_account("public/template/missing.json");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "open public/template/missing.json: No such file or directory");
}

}  // namespace
