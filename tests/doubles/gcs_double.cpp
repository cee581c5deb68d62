/*
 * Runs a local HTTP server that plays Google's OAuth token endpoint and the Cloud Storage upload
 * endpoint, so that a client can be tested without the network. A client first posts a signed JWT
 * to /token and receives a bearer token with an expiry, then sends that token with its uploads,
 * which are kept in memory. Tests look at the result through the accessors at the end, and can
 * shorten or revoke tokens to force a new request. Handlers and accessors share the tokens,
 * objects, request counter and token lifetime, which are read and written under one mutex.
 */
#include "doubles/gcs_double.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "http/body.hpp"
#include "util/uuid.hpp"

namespace lw::doubles {

namespace {

using Json = nlohmann::json;

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr const char* kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Gathers six bits a character and emits a byte once eight are there. "TQ" gives 19 and 16, so the
// buffer is 1232 with 12 bits; shifted right by 4 that is 77, "M", and the 4 spare bits are
// dropped. A character outside the alphabet, the padding "=" included, fails the whole text; empty
// text decodes to an empty string.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // The buffer is never cleared: it is unsigned, so old bits just fall off the top, and at
        // most the low 12 are ever used.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// OpenSSL reports a mismatch as 0 and some errors as negative numbers, hence the comparisons with
// 1. The key is borrowed; the context is freed on every path.
bool verify_rs256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

void answer_json(http::Response& response, int status, const Json& body) {
    response.text(status, "application/json; charset=UTF-8", body.dump());
}

// Upload errors nest code and message under "error", while the token route answers with a flat
// error and error_description, as OAuth does.
void answer_api_error(http::Response& response, int status, const std::string& message) {
    answer_json(response, status, {{"error", {{"code", status}, {"message", message}}}});
}

// Compares whole space-separated words, so a longer scope that merely begins with the wanted one
// does not count. For the last word end is npos and end - start is huge, which substr cuts to what
// remains.
bool has_scope(const std::string& scopes, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= scopes.size()) {
        std::size_t end = scopes.find(' ', start);
        if (std::string_view(scopes).substr(start, end - start) == wanted) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A missing member and one of another type both give empty text, so callers need a single test for
// either.
std::string string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The content is a view into the request body and must not outlive it; the content type is a copy.
struct RelatedPart {
    std::string content_type;
    std::string_view content;
};

// The parts of a multipart/related body, or nothing when it is not one.
std::optional<std::vector<RelatedPart>> related_parts(std::string_view content_type,
                                                      std::string_view body) {
    if (http::media_type(content_type) != "multipart/related") return std::nullopt;
    auto boundary = http::header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    // The body must open with the delimiter; text before the first part is not accepted.
    const std::string delimiter = "--" + *boundary;
    if (!body.starts_with(delimiter)) return std::nullopt;
    std::vector<RelatedPart> parts;
    std::size_t pos = 0;
    // At the top of each round pos stands on a delimiter. What follows it decides: "--" ends the
    // body, CRLF starts a part, and anything else makes the body malformed.
    while (true) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        // A part without headers starts with the blank line itself, so header_end equals pos. Just
        // 2 bytes are then skipped to reach the content, instead of the 4 of "\r\n\r\n".
        std::size_t header_end = body.substr(pos, 2) == "\r\n" ? pos : body.find("\r\n\r\n", pos);
        if (header_end == std::string_view::npos) return std::nullopt;
        RelatedPart part;
        std::string_view headers = body.substr(pos, header_end - pos);
        while (!headers.empty()) {
            std::string_view line = headers.substr(0, headers.find("\r\n"));
            // The last header line has no CRLF left after it, so the min keeps remove_prefix from
            // going past the end.
            headers.remove_prefix(std::min(headers.size(), line.size() + 2));
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                http::iequals(line.substr(0, colon), "Content-Type")) {
                part.content_type = std::string(line.substr(colon + 1));
            }
        }
        std::size_t start = header_end + (header_end == pos ? 2 : 4);
        // The CRLF before a delimiter belongs to the delimiter and not to the content, so binary
        // data comes out without two extra bytes. A part with no delimiter after it rejects the
        // body.
        std::size_t next = body.find("\r\n" + delimiter, start);
        if (next == std::string_view::npos) return std::nullopt;
        part.content = body.substr(start, next - start);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

}  // namespace

// The handlers capture this, so the object must stay where it is while the server runs. Routes are
// added first because the router is moved into the server.
GcsDouble::GcsDouble(GcsDoubleOptions options) : options_(std::move(options)) {
    http::Router router;
    router.add("POST", "/token", {[this](http::Context& ctx) { issue_token(ctx); }}, "token");
    router.add("POST", "/upload/storage/v1/b/:bucket/o",
               {[this](http::Context& ctx) { upload(ctx); }}, "upload");
    server_ = std::make_unique<RunningServer>(std::move(router));
}

// Returns the reason for refusing the assertion, or nothing when it is good. The claims are parsed
// only after the signature has been verified.
std::optional<std::string> GcsDouble::assertion_problem(std::string_view assertion) const {
    std::size_t first = assertion.find('.');
    // When there is no first dot, the search starts at npos and fails again; npos + 1 would wrap
    // to 0. A third dot ends up in the signature, where decoding refuses it.
    std::size_t second = assertion.find('.', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return "Invalid JWT: not three parts";
    auto header = base64url_decode(assertion.substr(0, first));
    auto claims_text = base64url_decode(assertion.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(assertion.substr(second + 1));
    if (!header || !claims_text || !signature) return "Invalid JWT: bad base64url";
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an object, so
    // one check covers both cases.
    Json head = Json::parse(*header, nullptr, false);
    if (!head.is_object() || head.value("alg", "") != "RS256") return "Invalid JWT: alg";
    // The signature covers the encoded text up to the second dot, exactly as sent, not the decoded
    // bytes.
    if (!verify_rs256(options_.key.get(), assertion.substr(0, second), *signature))
        return "Invalid JWT Signature.";
    Json claims = Json::parse(*claims_text, nullptr, false);
    if (!claims.is_object()) return "Invalid JWT: claims";
    if (claims.value("iss", "") != options_.client_email) return "Invalid JWT: iss";
    if (claims.value("aud", "") != token_url()) return "Invalid JWT: aud";
    if (!has_scope(claims.value("scope", ""), kScope)) return "Invalid JWT: scope";
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::int64_t exp = claims.value("exp", std::int64_t{0});
    std::int64_t iat = claims.value("iat", std::int64_t{0});
    // With now at 1000, an iat of 1060 passes and 1061 does not; with an iat of 1000, an exp of
    // 4600 passes and 4601 does not. A missing exp reads as 0 and counts as expired.
    if (exp <= now || iat > now + 60 || exp - iat > 3600)
        return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe.";
    return std::nullopt;
}

void GcsDouble::issue_token(http::Context& ctx) {
    http::Values form = http::read_form(ctx.request);
    std::int64_t expires_in;
    {
        // Counted before any check, so refused requests are included. The lifetime is copied once,
        // so the stored expiry and the reply agree even if set_expires_in runs meanwhile.
        std::lock_guard lock(mutex_);
        ++token_requests_;
        expires_in = options_.expires_in;
    }
    if (form.get("grant_type") != kJwtBearer) {
        return answer_json(
            ctx.response, 400,
            {{"error", "unsupported_grant_type"}, {"error_description", "Invalid grant_type"}});
    }
    if (auto problem = assertion_problem(form.get("assertion"))) {
        return answer_json(ctx.response, 400,
                           {{"error", "invalid_grant"}, {"error_description", *problem}});
    }
    std::string token = "ya29.lw-" + new_uuid_v4();
    {
        std::lock_guard lock(mutex_);
        // Earlier tokens stay valid beside the new one. With a lifetime of 0 the token is already
        // expired when an upload presents it.
        tokens_[token] = std::chrono::system_clock::now() + std::chrono::seconds(expires_in);
    }
    answer_json(ctx.response, 200,
                {{"access_token", token}, {"expires_in", expires_in}, {"token_type", "Bearer"}});
}

// Checks run in a fixed order: token (401), bucket (404), then the shape of the request (400).
// Nothing is stored unless all of them pass.
void GcsDouble::upload(http::Context& ctx) {
    const http::Request& request = ctx.request;
    std::string authorization(request.header("Authorization").value_or(""));
    bool live = false;
    if (authorization.starts_with("Bearer ")) {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(authorization.substr(7));
        live = it != tokens_.end() && it->second > std::chrono::system_clock::now();
    }
    if (!live) return answer_api_error(ctx.response, 401, "Invalid Credentials");
    std::string bucket(ctx.param("bucket"));
    if (!options_.buckets.count(bucket)) {
        return answer_api_error(ctx.response, 404, "The specified bucket does not exist.");
    }
    // A media upload is the bytes alone, typed by its header; a multipart one is the object's
    // metadata (JSON) and then its bytes, typed by the metadata or else by their part.
    std::string upload_type = request.query().get("uploadType");
    std::string name = request.query().get("name");
    std::string_view media;
    GcsObject object;
    if (upload_type == "media") {
        media = request.body;
        object.content_type = std::string(request.header("Content-Type").value_or(""));
    } else if (upload_type == "multipart") {
        auto parts = related_parts(request.header("Content-Type").value_or(""), request.body);
        if (!parts || parts->size() != 2 ||
            http::media_type((*parts)[0].content_type) != "application/json") {
            return answer_api_error(ctx.response, 400,
                                    "Invalid multipart request: a JSON metadata part and a "
                                    "media part are required.");
        }
        Json metadata = Json::parse((*parts)[0].content, nullptr, false);
        if (!metadata.is_object())
            return answer_api_error(ctx.response, 400, "Metadata part is not a JSON object.");
        // A name in the query wins over the one in the metadata.
        if (name.empty()) name = string_member(metadata, "name");
        object.content_type = string_member(metadata, "contentType");
        if (object.content_type.empty()) object.content_type = (*parts)[1].content_type;
        object.content_disposition = string_member(metadata, "contentDisposition");
        media = (*parts)[1].content;
    }
    // An unknown upload type skips both branches above and is refused here, together with a
    // missing name.
    if ((upload_type != "media" && upload_type != "multipart") || name.empty()) {
        return answer_api_error(ctx.response, 400,
                                "Upload requests must include an uploadType "
                                "of media or multipart and an object name.");
    }
    object.size = media.size();
    // The size is recorded either way; without keep_bodies the body stays empty, which spares
    // memory.
    if (options_.keep_bodies) object.body = media;
    {
        std::lock_guard lock(mutex_);
        // Uploading to the same bucket and name replaces the earlier object. It is copied, not
        // moved, because the answer below still reads it.
        objects_[bucket + "/" + name] = object;
    }
    // The size goes out as a string, as the Cloud Storage JSON API does with 64-bit numbers.
    Json answer = {{"kind", "storage#object"},
                   {"name", name},
                   {"bucket", bucket},
                   {"size", std::to_string(object.size)},
                   {"contentType", object.content_type}};
    if (!object.content_disposition.empty())
        answer["contentDisposition"] = object.content_disposition;
    answer_json(ctx.response, 200, answer);
}

// Applies to tokens issued from now on; those already handed out keep their expiry.
void GcsDouble::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    options_.expires_in = seconds;
}

// Makes the next upload with an old token fail with 401 although the client still believes it
// valid. The request counter is left alone.
void GcsDouble::revoke_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

std::size_t GcsDouble::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

// Returns a copy, so the caller holds nothing inside the map once the lock is released. The key
// must be built as in upload: bucket "b" and name "d/x" give "b/d/x".
std::optional<GcsObject> GcsDouble::object(const std::string& bucket,
                                           const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(bucket + "/" + name);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

// Counts distinct bucket and name pairs, so a repeated upload does not raise it.
std::size_t GcsDouble::object_count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

}  // namespace lw::doubles
