#pragma once
// Serving files from disk: conditional and range requests, directory index and listing.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace lw::http {

struct ServeOptions {
    // Files that are the same file as one of these (same device and inode, whatever the path
    // or link) answer 404 and are left out of listings.
    std::span<const std::string> hidden = {};
    // Anything but a regular file answers 404: a folder gets no redirect, index page or
    // listing.
    bool files_only = false;
    // Sets the type headers of the file at `path` just before its bytes are sent; unset, a
    // Content-Type already set is kept, otherwise the extension chooses it.
    std::function<void(Response&, const std::string& path)> describe = {};
};

// Serves `file_path` as the answer to the request, refusing a request path that climbs out
// with ".." or carries NUL, CR or LF.
void serve_file(Context& ctx, const std::string& file_path, const ServeOptions& options);
void serve_file(Context& ctx, const std::string& file_path,
                std::span<const std::string> hidden = {});

// Whether an If-None-Match list names `etag` (weak comparison; "*" names any current copy).
// Answers without a tag pass an empty one: only "*" matches them.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// "Mon, 02 Jan 2006 15:04:05 GMT" forms.
std::string http_date(std::int64_t unix_seconds);
bool parse_http_date(const std::string& text, std::int64_t& unix_seconds);

}  // namespace lw::http
