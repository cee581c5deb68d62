#pragma once
// Serving files from disk: conditional and range requests, directory index and listing.
#include <span>
#include <string>

#include "http/context.hpp"

namespace lw::http {

// Serves `file_path` as the answer to the request. A Content-Type already set is kept;
// otherwise it is chosen by the file's extension. Files that are the same file as one of
// `hidden` (same device and inode, whatever the path or link) answer 404 and are left out
// of listings.
void serve_file(Context& ctx, const std::string& file_path,
                std::span<const std::string> hidden = {});

// "Mon, 02 Jan 2006 15:04:05 GMT" forms.
std::string http_date(std::int64_t unix_seconds);
bool parse_http_date(const std::string& text, std::int64_t& unix_seconds);

}  // namespace lw::http
