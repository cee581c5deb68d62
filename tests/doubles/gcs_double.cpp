#include "doubles/gcs_double.hpp"

#include <nlohmann/json.hpp>

#include "http/body.hpp"
#include "util/uuid.hpp"

namespace lw::doubles {

namespace {

using Json = nlohmann::json;

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr const char* kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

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
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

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

void answer_api_error(http::Response& response, int status, const std::string& message) {
    answer_json(response, status, {{"error", {{"code", status}, {"message", message}}}});
}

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

}  // namespace

GcsDouble::GcsDouble(GcsDoubleOptions options) : options_(std::move(options)) {
    http::Router router;
    router.add("POST", "/token", {[this](http::Context& ctx) { issue_token(ctx); }}, "token");
    router.add("POST", "/upload/storage/v1/b/:bucket/o",
               {[this](http::Context& ctx) { upload(ctx); }}, "upload");
    server_ = std::make_unique<RunningServer>(std::move(router));
}

std::optional<std::string> GcsDouble::assertion_problem(std::string_view assertion) const {
    std::size_t first = assertion.find('.');
    std::size_t second = assertion.find('.', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return "Invalid JWT: not three parts";
    auto header = base64url_decode(assertion.substr(0, first));
    auto claims_text = base64url_decode(assertion.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(assertion.substr(second + 1));
    if (!header || !claims_text || !signature) return "Invalid JWT: bad base64url";
    Json head = Json::parse(*header, nullptr, false);
    if (!head.is_object() || head.value("alg", "") != "RS256") return "Invalid JWT: alg";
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
    if (exp <= now || iat > now + 60 || exp - iat > 3600)
        return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe.";
    return std::nullopt;
}

void GcsDouble::issue_token(http::Context& ctx) {
    http::Values form = http::read_form(ctx.request);
    std::int64_t expires_in;
    {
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
        tokens_[token] = std::chrono::system_clock::now() + std::chrono::seconds(expires_in);
    }
    answer_json(ctx.response, 200,
                {{"access_token", token}, {"expires_in", expires_in}, {"token_type", "Bearer"}});
}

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
    std::string name = request.query().get("name");
    if (request.query().get("uploadType") != "media" || name.empty()) {
        return answer_api_error(ctx.response, 400,
                                "Upload requests must include an uploadType "
                                "of media and an object name.");
    }
    GcsObject object;
    object.size = request.body.size();
    if (options_.keep_bodies) object.body = request.body;
    object.content_type = std::string(request.header("Content-Type").value_or(""));
    {
        std::lock_guard lock(mutex_);
        objects_[bucket + "/" + name] = object;
    }
    answer_json(ctx.response, 200,
                {{"kind", "storage#object"},
                 {"name", name},
                 {"bucket", bucket},
                 {"size", std::to_string(object.size)},
                 {"contentType", object.content_type}});
}

void GcsDouble::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    options_.expires_in = seconds;
}

void GcsDouble::revoke_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

std::size_t GcsDouble::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

std::optional<GcsObject> GcsDouble::object(const std::string& bucket,
                                           const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(bucket + "/" + name);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::size_t GcsDouble::object_count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

}  // namespace lw::doubles
