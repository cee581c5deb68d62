#pragma once
// Bodies answered from memory with a validator: an ETag that a client's If-None-Match turns
// into 304, and a gzip form for clients that accept it.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace lw::ops {

struct CachedBody {
    std::string content_type;
    std::string plain;
    std::string gzip;       // the same bytes gzip-compressed; empty when there is no such form
    std::string etag;       // of `plain`, quoted
    std::string gzip_etag;  // of `gzip`: each form is a representation of its own
};

// `plain` with its ETag (a digest of the bytes, so every instance serving the same bytes
// gives the same tag) and, when not empty, its gzip form.
CachedBody cached_body(std::string content_type, std::string plain, std::string gzip = {});

// Whether Accept-Encoding takes gzip: "gzip", "x-gzip" or "*" with a q above 0.
bool accepts_gzip(std::string_view accept_encoding);

// 200 with the form the client takes, or 304 when its copy is current; both with ETag and
// `cache_control`, and "Vary: Accept-Encoding" when there is a gzip form.
void answer_cached(http::Context& ctx, const CachedBody& body, std::string_view cache_control);

}  // namespace lw::ops
