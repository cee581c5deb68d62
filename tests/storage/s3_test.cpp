// The S3 back end against the signature-verifying double.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "doubles/s3_double.hpp"
#include "storage/s3.hpp"
#include "storage_fixture.hpp"
#include "support/http_client.hpp"

using namespace lw;
using namespace lw::test;

namespace {

class S3Upload : public UploadTest {
  protected:
    void SetUp() override { use_endpoint(s3_.endpoint()); }

    void use_endpoint(const std::string& endpoint,
                      const std::function<void(config::Settings&)>& change = {}) {
        config::Settings s = storage_settings("s3");
        s.s3_endpoint = endpoint;
        s.s3_region = s3_.options().region;
        s.s3_access_key = s3_.options().access_key;
        s.s3_secret_key = s3_.options().secret_key;
        if (change) change(s);
        config::replace_settings(s);
        auto client = storage::InitializeS3DigitalOceanSpaces(s.bucket_name);
        ASSERT_TRUE(client.ok()) << client.error();
        storage::set_s3_client(*client);
    }

    // The key an address names, after the public domain and the bucket.
    static std::string key_of(const std::string& address) {
        const std::string prefix = "https://lodgeway.sgp1.cdn.example.com/lodgeway/";
        EXPECT_TRUE(address.starts_with(prefix)) << address;
        return address.substr(prefix.size());
    }

    // Sends a recorded request to the double again, as it is.
    HttpReply replay(const http::Request& r) const {
        std::string raw = r.method + " " + r.target + " HTTP/1.1\r\n";
        for (const auto& h : r.headers) {
            if (http::iequals(h.name, "Expect") || http::iequals(h.name, "Connection")) continue;
            raw += h.name + ": " + h.value + "\r\n";
        }
        return exchange_raw(s3_.port(), raw + "Connection: close\r\n\r\n" + r.body);
    }

    static http::Request with_header(http::Request r, std::string_view name,
                                     const std::string& value) {
        for (auto& h : r.headers)
            if (http::iequals(h.name, name)) h.value = value;
        return r;
    }

    static http::Request without_header(http::Request r, std::string_view name) {
        std::erase_if(r.headers,
                      [&](const http::Header& h) { return http::iequals(h.name, name); });
        return r;
    }

    doubles::S3Double s3_;
};

TEST_F(S3Upload, StoresTheExactBytesPublicWithTheDetectedType) {
    struct Case {
        TestFile file;
        const char* type;
    };
    const Case cases[] = {
        {{"photo.png", png_bytes()}, "image/png"},
        {{"photo.jpg", jpeg_bytes()}, "image/jpeg"},
        {{"not-really.jpeg", png_bytes()}, "image/png"},  // content is not matched to the name
        {{"../../x.png", png_bytes(300)}, "image/png"},
    };
    std::regex key_form(
        R"(public/data_upload/user/\d{4}/\d\d/\d\d/[0-9a-f-]{36}_\d+\.(png|jpg|jpeg))");
    for (const auto& c : cases) {
        auto address = storage::SwitchUpload(c.file.part(), "/user");
        ASSERT_TRUE(address.ok()) << c.file.filename << ": " << address.error();
        std::string key = key_of(*address);
        EXPECT_TRUE(std::regex_match(key, key_form)) << key;
        EXPECT_TRUE(key.ends_with(std::string(storage::file_extension(c.file.filename))));
        auto stored = s3_.object("lodgeway", key);
        ASSERT_TRUE(stored) << key;
        EXPECT_EQ(stored->body, c.file.bytes);
        EXPECT_EQ(stored->content_type, c.type);
        EXPECT_EQ(stored->content_disposition, "");
        EXPECT_EQ(stored->acl, "public-read");
    }
    EXPECT_EQ(s3_.object_count(), std::size(cases));
}

// Whatever the name, content that a browser would run is stored as a download of no
// particular type; passive images and documents keep the type their content has.
TEST_F(S3Upload, ScriptsNamedAsImagesAreStoredAsDownloads) {
    std::vector<ExpectedObject> cases = expected_objects();
    const char* names[] = {"x.png", "x.jpg", "x.jpeg"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExpectedObject& c = cases[i];
        TestFile file{names[i % std::size(names)], c.sample.bytes};
        auto address = storage::SwitchUpload(file.part(), "/user");
        ASSERT_TRUE(address.ok()) << c.sample.what << ": " << address.error();
        auto stored = s3_.object("lodgeway", key_of(*address));
        ASSERT_TRUE(stored) << c.sample.what;
        EXPECT_EQ(stored->body, file.bytes) << c.sample.what;
        EXPECT_EQ(stored->content_type, c.type) << c.sample.what;
        EXPECT_EQ(stored->content_disposition, c.disposition) << c.sample.what;
        EXPECT_EQ(stored->acl, "public-read") << c.sample.what;
    }
    EXPECT_EQ(s3_.object_count(), cases.size());
}

// The disposition is signed: a request whose disposition is changed or dropped on the way
// is refused rather than stored as a page.
TEST_F(S3Upload, TheDispositionIsCoveredByTheSignature) {
    TestFile page{"x.png", active_samples().front().bytes};
    ASSERT_TRUE(storage::SwitchUpload(page.part(), "/user").ok());
    const http::Request signed_request = s3_.last_request();
    std::string authorization(signed_request.header("Authorization").value_or(""));
    EXPECT_NE(authorization.find("content-disposition;"), std::string::npos) << authorization;

    EXPECT_EQ(replay(signed_request).status, 200);
    const std::pair<std::string, http::Request> cases[] = {
        {"inline", with_header(signed_request, "Content-Disposition", "inline")},
        {"dropped", without_header(signed_request, "Content-Disposition")},
        {"typed as a page", with_header(signed_request, "Content-Type", "text/html")},
    };
    for (const auto& [name, request] : cases) {
        auto reply = replay(request);
        EXPECT_EQ(reply.status, 403) << name;
        EXPECT_NE(reply.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos)
            << name << ": " << reply.body;
    }
}

TEST_F(S3Upload, AFileOfExactlyTheLimitIsStored) {
    TestFile big{"big.png", png_bytes(storage::kMaxFileSize)};
    auto address = storage::SwitchUpload(big.part(), "/images/3/9");
    ASSERT_TRUE(address.ok()) << address.error();
    auto stored = s3_.object("lodgeway", key_of(*address));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, storage::kMaxFileSize);
    EXPECT_TRUE(stored->body == big.bytes);
}

TEST_F(S3Upload, TwoUploadsInOneSecondGetTwoNames) {
    TestFile file{"photo.png", png_bytes()};
    auto first = storage::SwitchUpload(file.part(), "/pmet");
    auto second = storage::SwitchUpload(file.part(), "/pmet");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(s3_.object_count(), 2u);
}

TEST_F(S3Upload, RefusedFilesSendNothing) {
    const std::pair<TestFile, const char*> cases[] = {
        {{"big.gif", std::string(storage::kMaxFileSize + 1, 'x')}, storage::kFileTooLarge},
        {{"photo.PNG", png_bytes()}, storage::kBadExtension},
        {{"photo", png_bytes()}, storage::kBadExtension},
    };
    for (const auto& [file, error] : cases) {
        auto address = storage::SwitchUpload(file.part(), "/user");
        ASSERT_FALSE(address.ok()) << file.filename;
        EXPECT_EQ(address.error(), error);
    }
    EXPECT_EQ(s3_.object_count(), 0u);
}

TEST_F(S3Upload, FailuresNameTheirCause) {
    SilentPeer silent;
    struct Case {
        std::string name;
        std::function<void(config::Settings&)> change;
        std::string error_start;
    };
    const Case cases[] = {
        {"wrong secret", [](auto& s) { s.s3_secret_key = "not-the-secret"; },
         "failed to upload file: SignatureDoesNotMatch: "},
        {"unknown key", [](auto& s) { s.s3_access_key = "SOMEONEELSE"; },
         "failed to upload file: InvalidAccessKeyId: "},
        {"wrong region", [](auto& s) { s.s3_region = "nyc3"; },
         "failed to upload file: AuthorizationHeaderMalformed: "},
        {"unknown bucket", [](auto& s) { s.bucket_name = "elsewhere"; },
         "failed to upload file: NoSuchBucket: The specified bucket does not exist (HTTP 404)"},
        {"closed port",
         [](auto& s) { s.s3_endpoint = "http://localhost:" + std::to_string(free_port()); },
         "failed to upload file: Couldn't connect to server"},
        {"silent peer",
         [&](auto& s) {
             s.s3_endpoint = "http://localhost:" + std::to_string(silent.port());
             s.storage_timeout = "1";
         },
         "failed to upload file: Timeout was reached"},
        {"empty credentials",
         [](auto& s) {
             s.s3_access_key.clear();
             s.s3_secret_key.clear();
         },
         "failed to upload file: no credentials: DO_ACCESS_KEY, DO_SECRET_KEY empty"},
        {"empty bucket", [](auto& s) { s.bucket_name.clear(); },
         "failed to upload file: no bucket: NAME_BUCKET empty"},
    };
    TestFile file{"photo.png", png_bytes()};
    for (const auto& c : cases) {
        use_endpoint(s3_.endpoint(), c.change);
        auto started = std::chrono::steady_clock::now();
        auto address = storage::SwitchUpload(file.part(), "/user");
        ASSERT_FALSE(address.ok()) << c.name;
        EXPECT_TRUE(address.error().starts_with(c.error_start))
            << c.name << ": " << address.error();
        // The time limit holds (generously: this only proves there is no hang).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.name;
    }
    EXPECT_EQ(s3_.object_count(), 0u);
}

TEST_F(S3Upload, SixteenConcurrentUploadsAreAllStored) {
    TestFile file{"photo.jpg", jpeg_bytes()};
    std::vector<Result<std::string>> addresses(16, Result<std::string>(fail("not run")));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        threads.emplace_back(
            [&, i] { addresses[i] = storage::SwitchUpload(file.part(), "/user"); });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct;
    for (const auto& a : addresses) {
        ASSERT_TRUE(a.ok()) << a.error();
        distinct.insert(*a);
        EXPECT_TRUE(s3_.object("lodgeway", key_of(*a)));
    }
    EXPECT_EQ(distinct.size(), 16u);
    EXPECT_EQ(s3_.object_count(), 16u);
}

// The double itself: a recorded, correctly signed request is replayed as it was and with one
// thing changed.
TEST_F(S3Upload, TheDoubleRefusesAlteredRequests) {
    TestFile file{"photo.png", png_bytes()};
    ASSERT_TRUE(storage::SwitchUpload(file.part(), "/user").ok());
    const http::Request signed_request = s3_.last_request();

    auto with = [&](std::string name, std::string value) {
        return with_header(signed_request, name, value);
    };
    auto without = [&](std::string name) { return without_header(signed_request, name); };
    auto flip_last = [](std::string text) {
        text.back() = text.back() == '0' ? '1' : '0';
        return text;
    };

    EXPECT_EQ(replay(signed_request).status, 200);
    std::string authorization(signed_request.header("Authorization").value_or(""));
    std::string unsigned_date = authorization;
    unsigned_date.erase(unsigned_date.find(";x-amz-date"), 11);
    http::Request altered_body = signed_request;
    altered_body.body[10] ^= 1;
    const std::tuple<std::string, http::Request, int, std::string> cases[] = {
        {"signature", with("Authorization", flip_last(authorization)), 403,
         "SignatureDoesNotMatch"},
        {"signed header", with("x-amz-acl", "public-read-write"), 403, "SignatureDoesNotMatch"},
        {"body", altered_body, 400, "XAmzContentSHA256Mismatch"},
        {"path style", with("Host", "localhost:" + std::to_string(s3_.port())), 400,
         "InvalidRequest"},
        {"no signature", with("Authorization", "AWS4-HMAC-SHA256 nothing"), 400,
         "AuthorizationHeaderMalformed"},
        {"date not signed", with("Authorization", unsigned_date), 403, "AccessDenied"},
        {"no payload hash", without("x-amz-content-sha256"), 400, "InvalidRequest"},
        {"anonymous", without("Authorization"), 403, "AccessDenied"},
    };
    for (const auto& [name, request, status, code] : cases) {
        auto reply = replay(request);
        EXPECT_EQ(reply.status, status) << name;
        EXPECT_NE(reply.body.find("<Code>" + code + "</Code>"), std::string::npos)
            << name << ": " << reply.body;
    }
    s3_.set_clock_offset(std::chrono::minutes(16));
    EXPECT_NE(replay(signed_request).body.find("RequestTimeTooSkewed"), std::string::npos);
    s3_.set_clock_offset(std::chrono::minutes(14));
    EXPECT_EQ(replay(signed_request).status, 200);
}

}  // namespace
