/*
 * Checks AWS Signature Version 4 on a received request by computing the signature again and
 * comparing. verify_sigv4() parses the Authorization header, tests scope, signed headers, time and
 * body hash, then rebuilds the canonical request from the request itself. A key derived from the
 * shared secret signs a digest of that text. The functions keep no state: the secrets, region and
 * current time come from the caller.
 */
#include "doubles/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <vector>

#include "http/url.hpp"
#include "util/percent_encoding.hpp"

namespace lw::doubles {

namespace {

constexpr auto kAllowedSkew = std::chrono::minutes(15);

// The header's parts as text. The signed header list is kept both split, for lookups, and as
// received, because the canonical request repeats it verbatim.
struct Authorization {
    std::string access_key, date, region, service, terminator;
    std::vector<std::string> signed_headers;
    std::string signed_headers_text;
    std::string signature;
};

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        // Without a further separator the length is huge, and substr cuts it to the rest of the
        // text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

S3Refusal refuse(int status, std::string code, std::string message) {
    return {status, std::move(code), std::move(message)};
}

// Fields may come in any order, with or without blanks after the commas; unknown ones are ignored.
// Nothing is returned if the scheme is different, a field lacks '=' or a needed part is empty.
std::optional<Authorization> parse_authorization(std::string_view header) {
    constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
    if (!header.starts_with(kScheme)) return std::nullopt;
    Authorization auth;
    for (const auto& item : split(header.substr(kScheme.size()), ',')) {
        std::string_view field = trim(item);
        std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
        if (name == "Credential") {
            auto scope = split(value, '/');
            // The form is key/date/region/service/terminator, so an access key that contains a
            // slash is refused.
            if (scope.size() != 5) return std::nullopt;
            auth.access_key = scope[0];
            auth.date = scope[1];
            auth.region = scope[2];
            auth.service = scope[3];
            auth.terminator = scope[4];
        } else if (name == "SignedHeaders") {
            auth.signed_headers_text = value;
            auth.signed_headers = split(value, ';');
        } else if (name == "Signature") {
            auth.signature = value;
        }
    }
    if (auth.access_key.empty() || auth.signed_headers.empty() || auth.signature.empty())
        return std::nullopt;
    return auth;
}

// "YYYYMMDDTHHMMSSZ" to an instant.
std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view text) {
    std::tm tm{};
    std::istringstream in{std::string(text)};
    in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    // The length check (8 + 1 + 6 + 1 characters) refuses trailing text and shortened numbers that
    // get_time would let through.
    if (in.fail() || text.size() != 16) return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// All values of a header joined by ',', each trimmed and with inner runs of blanks collapsed.
std::optional<std::string> canonical_value(const http::Request& request, std::string_view name) {
    // Stays unset when the header is absent, unlike a header with an empty value. Two headers "a
    // b" and "c" give "a b,c".
    std::optional<std::string> joined;
    for (const auto& h : request.headers) {
        if (!http::iequals(h.name, name)) continue;
        std::string value;
        for (char c : trim(h.value)) {
            if (c == ' ' && !value.empty() && value.back() == ' ') continue;
            value += c;
        }
        joined = joined ? *joined + "," + value : value;
    }
    return joined;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    return percent_encode(text, keep_slash ? "/" : "");
}

// Decodes and encodes each part again, so the client's choice of escapes does not matter, then
// sorts. "b=2&a" becomes "a=&b=2": a name without a value still gets its '='.
std::string canonical_query(std::string_view raw_query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& item : split(raw_query, '&')) {
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        auto name = http::percent_decode(item.substr(0, eq), false).value_or("");
        auto value = eq == std::string::npos
                         ? std::string()
                         : http::percent_decode(item.substr(eq + 1), false).value_or("");
        pairs.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    // Sorted after encoding, since SigV4 orders the encoded names and, for equal names, the
    // encoded values.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + name + "=" + value;
    return out;
}

}  // namespace

// Lowercase digits, as SigV4 writes its hashes. The unsigned char keeps bytes from 0x80 up from
// becoming negative indexes.
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Returns the 32 raw bytes; callers that need text pass them through hex().
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The result is raw bytes, so it can serve as the key of the next HMAC in the chain.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Returns nothing when the request passes. The first check that fails decides the answer, so
// reordering them changes which error a client sees.
std::optional<S3Refusal> verify_sigv4(const http::Request& request,
                                      const SigV4Expectations& expect) {
    auto header = request.header("Authorization");
    if (!header) return refuse(403, "AccessDenied", "Anonymous access is forbidden");
    auto auth = parse_authorization(*header);
    if (!auth)
        return refuse(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");

    auto secret = expect.secrets.find(auth->access_key);
    if (secret == expect.secrets.end()) {
        return refuse(403, "InvalidAccessKeyId",
                      "The AWS Access Key Id you provided does not exist in our records.");
    }
    if (auth->region != expect.region || auth->service != "s3" ||
        auth->terminator != "aws4_request") {
        return refuse(400, "AuthorizationHeaderMalformed",
                      "The authorization header is malformed; the scope is wrong: expecting '" +
                          expect.region + "/s3/aws4_request'");
    }
    // Tested before the signed header list, so a missing header gets this 400 and not the 403
    // below.
    if (!request.header("x-amz-content-sha256")) {
        return refuse(400, "InvalidRequest",
                      "Missing required header for this request: x-amz-content-sha256");
    }
    // Signing these ties the signature to the bucket's host, the time and the body. The match is
    // exact, so the list must name them in lowercase.
    for (const char* required : {"host", "x-amz-date", "x-amz-content-sha256"}) {
        if (std::find(auth->signed_headers.begin(), auth->signed_headers.end(), required) ==
            auth->signed_headers.end()) {
            return refuse(403, "AccessDenied",
                          std::string("There were headers present in the request which were not "
                                      "signed: ") +
                              required);
        }
    }

    std::string amz_date = canonical_value(request, "x-amz-date").value_or("");
    auto signed_at = parse_amz_date(amz_date);
    // A missing x-amz-date is an empty string here, fails to parse and is refused too.
    if (!signed_at || amz_date.substr(0, 8) != auth->date) {
        return refuse(403, "SignatureDoesNotMatch", "The date of the scope and x-amz-date differ");
    }
    // The window is open both ways and includes its ends: 15 minutes off passes, 16 does not.
    if (*signed_at > expect.now + kAllowedSkew || *signed_at < expect.now - kAllowedSkew) {
        return refuse(403, "RequestTimeTooSkewed",
                      "The difference between the request time and the current time is too "
                      "large.");
    }
    std::string payload_hash = canonical_value(request, "x-amz-content-sha256").value_or("");
    // Compared with the hash of the real body, so the literal UNSIGNED-PAYLOAD is refused as well.
    if (payload_hash != hex(sha256(request.body))) {
        return refuse(400, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not match what was "
                      "computed.");
    }

    std::string canonical_headers;
    // Headers follow the client's own order, the same as in signed_headers_text. A name with
    // capitals is refused like an absent header.
    for (const auto& name : auth->signed_headers) {
        auto value = canonical_value(request, name);
        if (!value || name != lower(name)) {
            return refuse(403, "SignatureDoesNotMatch", "A signed header is missing: " + name);
        }
        canonical_headers += name + ":" + *value + "\n";
    }
    // Decoded first so that uri_encode() does not escape existing escapes a second time; if
    // decoding gives nothing, the raw path is used.
    auto path = http::percent_decode(request.raw_path, false).value_or(request.raw_path);
    // Each header line already ends in a newline, so the one added after them makes the blank line
    // SigV4 requires.
    std::string canonical = request.method + "\n" + uri_encode(path, true) + "\n" +
                            canonical_query(request.raw_query) + "\n" + canonical_headers + "\n" +
                            auth->signed_headers_text + "\n" + payload_hash;
    std::string scope = auth->date + "/" + auth->region + "/s3/aws4_request";
    std::string to_sign =
        "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + hex(sha256(canonical));
    // Each HMAC keys the next, from date to region, service and terminator, so a signature made
    // for another day or region does not match.
    std::string key = hmac_sha256("AWS4" + secret->second, auth->date);
    key = hmac_sha256(key, auth->region);
    key = hmac_sha256(key, "s3");
    key = hmac_sha256(key, "aws4_request");
    if (hex(hmac_sha256(key, to_sign)) != auth->signature) {
        return refuse(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you "
                      "provided. Check your key and signing method.");
    }
    return std::nullopt;
}

}  // namespace lw::doubles
