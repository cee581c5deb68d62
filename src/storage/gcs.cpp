/*
 * Uploads files to Google Cloud Storage as a service account. The key file gives an RSA key, which
 * signs a short-lived assertion; the token endpoint trades that for an access token, and the token
 * then authorises each upload until it is due for renewal. The client shares the cached token
 * between threads under two mutexes, one for the stored value and one for the renewal. Errors
 * travel back as results, with text added on the way up to say which step failed.
 */
#include "storage/gcs.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/settings.hpp"
#include "log/lines.hpp"
#include "net/http_client.hpp"
#include "storage/content_type.hpp"
#include "storage/upload.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace lw::storage {

namespace {

// A part of the signed assertion: base64url without padding.
std::string jwt_part(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
}

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultApiUrl = "https://storage.googleapis.com";
constexpr const char* kDefaultTokenUrl = "https://oauth2.googleapis.com/token";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// In seconds, added to the issue time to give the assertion's expiry.
constexpr std::int64_t kAssertionLifetime = 3600;
// A token is replaced this long before Google says it expires.
constexpr std::chrono::seconds kTokenMargin{60};

// Null stands for both unreadable PEM and a key of another kind, since the RS256 signature needs
// RSA.
std::shared_ptr<EVP_PKEY> read_rsa_key(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return nullptr;
    // Ownership is taken before the type check, so the early return below frees the key.
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
    return owned;
}

// A missing member and one that is not a string both read as empty, which lets callers make a
// single check.
std::string string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Signs in two calls: the first, with no buffer, asks for the greatest length, and the second
// writes the signature. A 2048-bit key gives 256 bytes.
Result<std::string> sign_rs256(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    auto bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
        return fail("cannot sign the token request");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes, data.size()) != 1) {
        return fail("cannot sign the token request");
    }
    // The second call sets length to what it wrote, which may be less than the first call
    // announced.
    signature.resize(length);
    return signature;
}

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Google's JSON error, {"error":{"message":...}} or {"error":"...","error_description":...}.
std::string describe_gcs_refusal(const net::IncomingResponse& response) {
    std::string status = "(HTTP " + std::to_string(response.status) + ")";
    // With exceptions off, a body that is not JSON parses to a discarded value. That is no object,
    // so an HTML error page with status 502 reads "unexpected answer (HTTP 502)".
    Json body = Json::parse(response.body, nullptr, false);
    if (!body.is_object() || !body.contains("error")) return "unexpected answer " + status;
    const Json& error = body["error"];
    if (error.is_object()) return string_member(error, "message") + " " + status;
    // The flat form with error "invalid_grant", description "expired" and status 400 gives
    // "invalid_grant: expired (HTTP 400)".
    std::string text = error.is_string() ? error.get<std::string>() : "error";
    std::string description = string_member(body, "error_description");
    if (!description.empty()) text += ": " + description;
    return text + " " + status;
}

// A boundary that the file does not contain (a random one all but always qualifies).
std::string unused_boundary(std::string_view body) {
    // A boundary that occurred in the file could end the media part early and cut the object
    // short.
    while (true) {
        std::string boundary = "lodgeway-" + new_uuid_v4();
        if (body.find(boundary) == std::string_view::npos) return boundary;
    }
}

// A multipart/related body: `metadata` as the JSON part, then `media` typed `media_type`.
// One copy of the file, at most kMaxFileSize.
std::string multipart_related(std::string_view boundary, std::string_view metadata,
                              std::string_view media_type, std::string_view media) {
    std::string delimiter = "--" + std::string(boundary);
    std::string out;
    // The 96 covers the fixed header text and line breaks, 79 bytes in all, so appending the file
    // does not reallocate and copy it again.
    out.reserve(media.size() + metadata.size() + media_type.size() + 3 * delimiter.size() + 96);
    out.append(delimiter).append("\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
    out.append(metadata).append("\r\n");
    out.append(delimiter).append("\r\nContent-Type: ").append(media_type).append("\r\n\r\n");
    out.append(media).append("\r\n");
    // The two extra dashes mark the end of the last part.
    out.append(delimiter).append("--\r\n");
    return out;
}

}  // namespace

// Checks the type, the e-mail and the key in turn and stops at the first one that fails. The
// result therefore holds a non-empty client_email and a usable RSA key.
Result<ServiceAccount> parse_service_account(std::string_view json_text) {
    Json file = Json::parse(json_text, nullptr, false);
    if (!file.is_object()) return fail("the key file is not a JSON object");
    if (string_member(file, "type") != "service_account") {
        return fail("the key file is not of type service_account");
    }
    ServiceAccount account;
    account.client_email = string_member(file, "client_email");
    if (account.client_email.empty()) return fail("the key file has no client_email");
    // May be empty: the assertion then leaves out its kid header.
    account.private_key_id = string_member(file, "private_key_id");
    std::string pem = string_member(file, "private_key");
    if (pem.empty()) return fail("the key file has no private_key");
    account.key = read_rsa_key(pem);
    if (!account.key) return fail("the key file's private_key is not an RSA key in PEM form");
    return account;
}

Result<ServiceAccount> load_service_account(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("read " + path + ": " + std::strerror(errno));
    auto account = parse_service_account(text.str());
    // The parser does not know the file's name, so the path is put in front here.
    if (!account) return fail(path + ": " + account.error());
    return account;
}

GcsClient::GcsClient(ServiceAccount account, std::string api_url, std::string token_url,
                     std::chrono::seconds timeout)
    : account_(std::move(account)),
      api_url_(trim_trailing_slashes(std::move(api_url))),
      token_url_(std::move(token_url)),
      timeout_(timeout) {}

// Builds header.claims.signature, each part in base64url. Issued at 1000, it expires at 4600. The
// audience is the token URL, so a configured token URL changes the claim as well as the
// destination.
Result<std::string> GcsClient::assertion(std::int64_t unix_now) const {
    Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!account_.private_key_id.empty()) header["kid"] = account_.private_key_id;
    Json claims = {{"iss", account_.client_email},
                   {"scope", kStorageScope},
                   {"aud", token_url_},
                   {"exp", unix_now + kAssertionLifetime},
                   {"iat", unix_now}};
    // The signature covers this encoded text, so the same string is returned in front of it rather
    // than encoded a second time.
    std::string signing_input = jwt_part(header.dump()) + "." + jwt_part(claims.dump());
    auto signature = sign_rs256(account_.key.get(), signing_input);
    if (!signature) return fail(signature.error());
    return signing_input + "." + jwt_part(*signature);
}

// Trades a fresh assertion for an access token and stores nothing in the client; token() does
// that. refresh_at is written on success alone.
Result<std::string> GcsClient::fetch_token(std::chrono::steady_clock::time_point& refresh_at) {
    auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto signed_assertion = assertion(unix_now);
    if (!signed_assertion) return fail("token request: " + signed_assertion.error());
    // The grant type holds colons and is encoded. The assertion consists of base64url characters
    // and dots, which can stand in a form as they are.
    std::string form = "grant_type=" + net::percent_encode(kJwtBearerGrant, false) +
                       "&assertion=" + *signed_assertion;
    net::OutgoingRequest request;
    request.method = "POST";
    request.url = token_url_;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = form;
    request.timeout = timeout_;
    // Taken before the request, so time spent waiting for the answer counts against the token's
    // life. The steady clock keeps renewal unaffected by changes to the system time.
    auto sent_at = std::chrono::steady_clock::now();
    auto response = net::perform(request);
    if (!response) return fail("token request: " + response.error());
    if (response->status != 200) return fail("token request: " + describe_gcs_refusal(*response));
    Json body = Json::parse(response->body, nullptr, false);
    std::string token = body.is_object() ? string_member(body, "access_token") : "";
    if (token.empty()) return fail("token request: no access_token in the answer");
    // Without a whole-number expires_in this stays 0. The token still serves the current upload,
    // but its renewal time is already past and the next call fetches another.
    std::int64_t expires_in = 0;
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer())
        expires_in = it->get<std::int64_t>();
    // An expires_in of 3600 makes the token due 3540 seconds after the request was sent.
    refresh_at = sent_at + std::chrono::seconds(expires_in) - kTokenMargin;
    return token;
}

// Returns the cached token, or fetches one while other callers that need it wait. The state mutex
// is held just to read or write the cache, not during the request, so drop_token does not wait on
// the network.
Result<std::string> GcsClient::token() {
    // Gives a copy made under the lock, or an empty string when there is no token or it is due for
    // renewal.
    auto fresh = [this] {
        std::lock_guard lock(state_mutex_);
        return token_.empty() || std::chrono::steady_clock::now() >= refresh_at_ ? std::string()
                                                                                 : token_;
    };
    if (std::string cached = fresh(); !cached.empty()) return cached;
    // Lets one thread at a time renew. The order is this mutex first, then the state mutex; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard refreshing(refresh_mutex_);
    // Another upload may have refreshed it while this one waited.
    if (std::string cached = fresh(); !cached.empty()) return cached;
    std::chrono::steady_clock::time_point refresh_at;
    auto fetched = fetch_token(refresh_at);
    // A failed fetch leaves the cache as it was, and the next caller tries again.
    if (!fetched) return fetched;
    std::lock_guard lock(state_mutex_);
    // Token and renewal time change under one lock, so no reader pairs a new token with an old
    // time.
    token_ = *fetched;
    refresh_at_ = refresh_at;
    return fetched;
}

void GcsClient::drop_token(const std::string& refused) {
    std::lock_guard lock(state_mutex_);
    // The comparison protects a newer token: if another thread has already replaced the refused
    // one, the cache is kept.
    if (token_ == refused) token_.clear();
}

// Sends the object in one request holding its metadata and content. An empty status means the
// server answered with a 2xx code.
Status GcsClient::upload(std::string_view bucket, std::string_view key, std::string_view body,
                         const StoredType& type) {
    if (bucket.empty()) return fail("no bucket: NAME_BUCKET empty");
    auto bearer = token();
    if (!bearer) return fail(bearer.error());
    // A media upload carries no metadata but the type; the disposition needs a multipart one.
    Json metadata = {{"name", std::string(key)}, {"contentType", type.content_type}};
    if (!type.content_disposition.empty())
        metadata["contentDisposition"] = type.content_disposition;
    std::string boundary = unused_boundary(body);
    std::string multipart = multipart_related(boundary, metadata.dump(), type.content_type, body);
    net::OutgoingRequest request;
    request.method = "POST";
    request.url = api_url_ + "/upload/storage/v1/b/" + net::percent_encode(bucket, false) +
                  "/o?uploadType=multipart";
    request.headers = {"Authorization: Bearer " + *bearer,
                       "Content-Type: multipart/related; boundary=" + boundary};
    request.body = multipart;
    request.timeout = timeout_;
    auto response = net::perform(request);
    if (!response) return fail(response.error());
    // Dropping the token makes a later upload fetch a new one. This upload is not sent again and
    // returns the refusal.
    if (response->status == 401) drop_token(*bearer);
    // Integer division accepts 200 to 299.
    if (response->status / 100 != 2) return fail(describe_gcs_refusal(*response));
    return {};
}

// Loads the key file and fills in Google's public endpoints where the settings leave a URL empty.
// No request is made here; the first token is fetched by the first upload.
Result<std::shared_ptr<GcsClient>> InitializeGoogleStorage(std::string_view) {
    const auto& s = config::settings();
    auto account = load_service_account(config::gcs_key_file(s));
    if (!account) return fail(account.error());
    return std::make_shared<GcsClient>(std::move(*account),
                                       s.gcs_api_url.empty() ? kDefaultApiUrl : s.gcs_api_url,
                                       s.gcs_token_url.empty() ? kDefaultTokenUrl : s.gcs_token_url,
                                       storage_timeout(s.storage_timeout));
}

// Derives the object key from the dated folder and the prepared name, sends the content and
// returns the key, not a URL. The log line comes before the client check, so it is also written
// for uploads that then fail.
Result<std::string> UploadFileGCS(const http::FilePart& file, std::string_view upload_path,
                                  std::string_view bucket, const PreparedUpload& prepared) {
    const UploadMoment& moment = prepared.moment;
    const std::string& name = prepared.name;
    std::string folder = dated_folder(upload_path, moment);
    std::string key = object_key(folder, name);
    // One write, so that concurrent uploads do not interleave their lines.
    log::write(log::Level::info, {folder, name, key});
    auto client = gcs_client();
    if (!client) return fail("failed to close writer: no Google Cloud Storage client");
    // The type comes from the file's bytes, so a misleading file name does not affect how the
    // object is served.
    StoredType type = stored_type(DetectContentType(file));
    if (Status sent = client->upload(bucket, key, file.content, type); !sent) {
        return fail("failed to close writer: " + sent.error());
    }
    return key;
}

}  // namespace lw::storage
