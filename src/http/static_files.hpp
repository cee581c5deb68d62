#pragma once
// Serving files from disk: conditional and range requests, directory index and listing.
#include <string>

#include "http/context.hpp"

namespace lw::http {

// Serves `file_path` as the answer to the request. A Content-Type already set is kept;
// otherwise it is chosen by the file's extension.
void serve_file(Context& ctx, const std::string& file_path);

// "Mon, 02 Jan 2006 15:04:05 GMT" forms.
std::string http_date(std::int64_t unix_seconds);
bool parse_http_date(const std::string& text, std::int64_t& unix_seconds);

}  // namespace lw::http
