/*
 * Prepares response bodies once and then answers requests from them with ETag validation.
 * cached_body() hashes the plain and gzip forms up front, so answer_cached() has only to pick a
 * form from Accept-Encoding, set the headers and compare If-None-Match with that form's tag. The
 * helpers above them split and read the header values.
 */
#include "ops/cached_answer.hpp"

#include <openssl/evp.h>

#include <charconv>

#include "http/static_files.hpp"

namespace lw::ops {

namespace {

// The first 128 bits of the bytes' SHA-256 in hex, quoted.
std::string digest_tag(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    // Sixteen bytes give 32 hex digits, high half first: a byte 0x3f adds "3f".
    for (unsigned int i = 0; i < size && i < 16; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 0xf];
    }
    return tag + "\"";
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `each` with every comma-separated item of a header value, trimmed.
template <class F>
void for_each_item(std::string_view list, F each) {
    while (true) {
        auto comma = list.find(',');
        // Without a comma, substr takes the whole rest, so the last item is also visited. An empty
        // list still yields one empty item.
        each(trimmed(list.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// The q of "coding;q=0.5" (1 without one); 0 for a q that is not a number.
double quality(std::string_view parameters) {
    auto q = parameters.find("q=");
    if (q == std::string_view::npos) return 1;
    // Blanks go first because from_chars does not skip them. For " q=0.5" the text is "0.5" and
    // the result 0.5.
    std::string_view text = trimmed(parameters.substr(q + 2));
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// Joins the name to a Vary already set instead of replacing it: "Origin" becomes "Origin,
// Accept-Encoding".
void add_vary(http::Response& response, std::string_view name) {
    auto vary = response.header("Vary");
    response.set_header("Vary", vary && !vary->empty()
                                    ? std::string(*vary) + ", " + std::string(name)
                                    : std::string(name));
}

}  // namespace

CachedBody cached_body(std::string content_type, std::string plain, std::string gzip) {
    CachedBody body{std::move(content_type), std::move(plain), std::move(gzip), "", ""};
    // The tags are taken from the members, since the parameters have been moved from by now.
    body.etag = digest_tag(body.plain);
    if (!body.gzip.empty()) body.gzip_etag = digest_tag(body.gzip);
    return body;
}

// An empty header gives false. In "br, gzip;q=0.5" the first item is passed over and the second
// gives true, while "gzip;q=0" alone gives false.
bool accepts_gzip(std::string_view accept_encoding) {
    bool gzip = false;
    for_each_item(accept_encoding, [&](std::string_view item) {
        auto semicolon = item.find(';');
        std::string_view coding = trimmed(item.substr(0, semicolon));
        if (!http::iequals(coding, "gzip") && !http::iequals(coding, "x-gzip") && coding != "*")
            return;
        std::string_view parameters =
            semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        gzip = quality(parameters) > 0;
    });
    return gzip;
}

void answer_cached(http::Context& ctx, const CachedBody& body, std::string_view cache_control) {
    auto& response = ctx.response;
    const bool gzip =
        !body.gzip.empty() &&
        accepts_gzip(ctx.request.header("Accept-Encoding").value_or(std::string_view()));
    const std::string& etag = gzip ? body.gzip_etag : body.etag;
    // Set for the plain form and for 304 as well, so that a shared cache does not hand one
    // client's form to another that cannot take it.
    if (!body.gzip.empty()) add_vary(response, "Accept-Encoding");
    response.set_header("ETag", etag);
    response.set_header("Cache-Control", std::string(cache_control));
    auto if_none_match = ctx.request.header("If-None-Match");
    // The comparison uses the tag of the form chosen for this request, so a client holding the
    // other form gets a full answer. ETag and Cache-Control are already set and go out with the
    // 304.
    if (if_none_match && http::etag_matches(*if_none_match, etag)) {
        response.status = 304;
        response.body.clear();
        return;
    }
    if (gzip) response.set_header("Content-Encoding", "gzip");
    response.text(200, body.content_type, gzip ? body.gzip : body.plain);
}

}  // namespace lw::ops
