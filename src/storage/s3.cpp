/*
 * Turns an uploaded file into one signed HTTP PUT against an S3-compatible service. UploadFileS3
 * picks the content type, builds the object key and hands both to the process-wide client, whose
 * put_object builds the URL and headers, lets curl sign the request and judges the answer. The
 * client's fields are set in its constructor and put_object only reads them, so uploads leave
 * nothing behind in it. A client must have been registered with set_s3_client before the first
 * upload; without one, each upload fails with an error.
 */
#include "storage/s3.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "config/settings.hpp"
#include "net/http_client.hpp"
#include "storage/content_type.hpp"
#include "storage/upload.hpp"
#include "util/uuid.hpp"

namespace lw::storage {

namespace {

Error bad_endpoint(std::string_view text, const char* why) {
    return fail("invalid endpoint \"" + std::string(text) + "\": " + why);
}

// A host:port still joined by ':' or a bracketed IPv6 literal fails here, since neither ':' nor
// '[' is in the accepted set.
bool valid_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

bool valid_port(std::string_view port) {
    // The length limit and the digit check come before std::stol, which would throw on text that
    // is not a number or on one too large. "65535" passes; "0", "65536" and "" do not.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    long value = std::stol(std::string(port));
    return value > 0 && value <= 65535;
}

// The text between <tag> and </tag>, or empty.
std::string xml_text(std::string_view xml, std::string_view tag) {
    // A plain text search, not an XML parser: it takes the first match, wants a tag without
    // attributes and leaves entities such as &amp; undecoded. In "<Code>NoSuchBucket</Code>" start
    // becomes 6 and end 18, giving the 12 characters between.
    std::string open, close;
    open.append("<").append(tag).append(">");
    close.append("</").append(tag).append(">");
    std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return {};
    return std::string(xml.substr(start, end - start));
}

std::string describe_s3_refusal(const net::IncomingResponse& response) {
    std::string status = "(HTTP " + std::to_string(response.status) + ")";
    std::string code = xml_text(response.body, "Code");
    // A body without a Code element, such as a proxy's HTML page, leaves the status as the only
    // useful detail.
    if (code.empty()) return "unexpected answer " + status;
    std::string message = xml_text(response.body, "Message");
    return code + ": " + message + " " + status;
}

}  // namespace

Result<S3Endpoint> parse_endpoint(std::string_view text) {
    S3Endpoint endpoint{"https", "", ""};
    std::string_view rest = text;
    if (std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
        std::string scheme(rest.substr(0, sep));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (scheme != "http" && scheme != "https")
            return bad_endpoint(text, "scheme must be http or https");
        endpoint.scheme = scheme;
        rest.remove_prefix(sep + 3);
    }
    // Only one '/' is forgiven, and it must go before the next check, which refuses any that
    // remain.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos) {
        return bad_endpoint(text, "only [scheme://]host[:port] is allowed");
    }
    // The last colon splits off the port. For "host:80:90" the port is "90" and the rest,
    // "host:80", then fails valid_host; "host:" fails on its empty port.
    if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (!valid_port(rest.substr(colon + 1))) return bad_endpoint(text, "invalid port");
        endpoint.port = std::string(rest.substr(colon + 1));
        rest = rest.substr(0, colon);
    }
    if (!valid_host(rest)) return bad_endpoint(text, "invalid host");
    endpoint.host = std::string(rest);
    return endpoint;
}

S3Client::S3Client(S3Endpoint endpoint, std::string region, std::string access_key,
                   std::string secret_key, std::chrono::seconds timeout)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      timeout_(timeout) {
    auto note_empty = [this](const std::string& value, const char* setting) {
        if (value.empty()) missing_ += (missing_.empty() ? "" : ", ") + std::string(setting);
    };
    // note_empty is given the members, not the parameters, because the parameters have been moved
    // from by now. The order of these calls is the order of the names in the error text.
    note_empty(region_, "DO_REGION");
    note_empty(access_key_, "DO_ACCESS_KEY");
    note_empty(secret_key_, "DO_SECRET_KEY");
}

// The bucket becomes the first label of the host name and is inserted unencoded; only the key is
// percent-encoded.
std::string S3Client::object_url(std::string_view bucket, std::string_view key) const {
    std::string url = endpoint_.scheme + "://" + std::string(bucket) + "." + endpoint_.host;
    if (!endpoint_.port.empty()) url += ":" + endpoint_.port;
    return url + "/" + net::percent_encode(key, true);
}

Status S3Client::put_object(std::string_view bucket, std::string_view key, std::string_view body,
                            const StoredType& type) const {
    // Both checks run before anything is sent, so a missing setting is reported by name instead of
    // as a refused signature or a host that starts with '.'.
    if (!missing_.empty()) return fail("no credentials: " + missing_ + " empty");
    if (bucket.empty()) return fail("no bucket: NAME_BUCKET empty");
    net::OutgoingRequest request;
    request.method = "PUT";
    request.url = object_url(bucket, key);
    // curl signs a payload hash but does not send it; S3 refuses a request without one.
    // No "Expect:" blanking either: curl would sign an expect header it then leaves out.
    // curl signs every header it is given, so the disposition is covered by the signature.
    request.headers = {"Content-Type: " + type.content_type, "x-amz-acl: public-read",
                       "x-amz-content-sha256: " + sha256_hex(body)};
    if (!type.content_disposition.empty())
        request.headers.push_back("Content-Disposition: " + type.content_disposition);
    request.body = body;
    request.timeout = timeout_;
    // curl's form is provider1:provider2:region:service, so region "nyc3" gives "aws:amz:nyc3:s3".
    // The two keys go in as user name and password, where curl looks for its signing keys.
    request.aws_sigv4 = "aws:amz:" + region_ + ":s3";
    request.username = access_key_;
    request.password = secret_key_;
    auto response = net::perform(request);
    if (!response) return fail(response.error());
    // Integer division keeps the hundreds digit: 200 to 299 pass, while a 307 gives 3 and is
    // reported as a refusal. The branch above covers requests that got no answer at all.
    if (response->status / 100 != 2) return fail(describe_s3_refusal(*response));
    return {};
}

// Makes no request, so a wrong key or region shows only at the first upload.
Result<std::shared_ptr<S3Client>> InitializeS3DigitalOceanSpaces(std::string_view) {
    const auto& s = config::settings();
    auto endpoint = parse_endpoint(s.s3_endpoint);
    if (!endpoint) return fail(endpoint.error());
    return std::make_shared<S3Client>(*endpoint, s.s3_region, s.s3_access_key, s.s3_secret_key,
                                      storage_timeout(s.storage_timeout));
}

Result<std::string> UploadFileS3(const http::FilePart& file, std::string_view upload_path,
                                 std::string_view bucket, const PreparedUpload& prepared) {
    StoredType type = stored_type(DetectContentType(file));
    const UploadMoment& moment = prepared.moment;
    const std::string& name = prepared.name;
    std::string key = object_key(dated_folder(upload_path, moment), name);
    // This local shared_ptr keeps the client alive until the request ends, even if set_s3_client
    // puts another in its place.
    auto client = s3_client();
    if (!client) return fail("failed to upload file: no S3 client");
    if (Status put = client->put_object(bucket, key, file.content, type); !put) {
        return fail("failed to upload file: " + put.error());
    }
    // The key, not a URL, goes back: upload_to_backend joins it to the public domain, which may
    // differ from the endpoint.
    return key;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, then the low four: byte 0xAF gives 10 and 15, so "af". The 32-byte
        // digest becomes 64 lowercase characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace lw::storage
