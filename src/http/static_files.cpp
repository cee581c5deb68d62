/*
 * Turns a path on disk into a response: a whole file, part of one, a folder's index page or
 * listing, a redirect, a 304 or an error. serve_file checks the request path, looks the file up
 * and settles which of these applies; serve_content then handles the conditional and range headers
 * of a file. File contents are not read here: the response is given a path, an offset and a length
 * to send. The FileInfo of the chosen file travels along, so length and date come from one lookup.
 */
#include "http/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "util/percent_encoding.hpp"

namespace lw::http {

namespace fs = std::filesystem;

namespace {

// stat_file fills these fields by position, so their order must match the initialiser there.
struct FileInfo {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds
    dev_t device = 0;
    ino_t inode = 0;
    bool is_regular = false;  // not a folder, pipe, socket or device
};

void error_text(Context& ctx, int status, std::string text) {
    ctx.response.remove_header("Content-Length");
    ctx.response.text(status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// The query is carried over, so a request for /docs?x=1 is sent to docs/?x=1, which the client
// resolves against the address it asked for.
void local_redirect(Context& ctx, std::string location) {
    if (!ctx.request.raw_query.empty()) location += "?" + ctx.request.raw_query;
    ctx.response.status = 301;
    ctx.response.set_header("Location", std::move(location));
}

// A decoded NUL ends the path for the file system, and CR or LF would reach headers.
bool has_control_breaks(std::string_view path) {
    // The length is given because the literal starts with a NUL; without it the set would be empty
    // and nothing would match.
    return path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The last segment of the still-escaped request path, as a redirect target beside it.
std::string last_raw_segment(std::string_view raw_path) {
    auto slash = raw_path.rfind('/');
    return std::string(slash == std::string_view::npos ? raw_path : raw_path.substr(slash + 1));
}

// Compares whole segments, so "/a/../b" is caught while "/a..b" passes. A backslash ends a segment
// too.
bool contains_dot_dot(std::string_view path) {
    std::size_t start = 0;
    // A path ending in a separator gets one last, empty segment; start then passes size() and the
    // loop ends.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Follows symbolic links, so a link yields the device and inode of its target, which is what
// is_hidden compares. `error` is written only on failure.
std::optional<FileInfo> stat_file(const std::string& path, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    return FileInfo{S_ISDIR(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    st.st_dev,
                    st.st_ino,
                    S_ISREG(st.st_mode)};
}

// Looked up on every request: a key file replaced or linked later is still recognised.
bool is_hidden(const FileInfo& info, std::span<const std::string> hidden) {
    for (const auto& path : hidden) {
        int error = 0;
        auto h = stat_file(path, error);
        // A hidden path that cannot be looked up has no identity to compare and is passed over.
        if (h && h->device == info.device && h->inode == info.inode) return true;
    }
    return false;
}

// The last extension counts, in any letter case: "A.PNG" is image/png, while "a.tar.gz" is looked
// up as ".gz" and gets the fallback. A file named just ".html" has no extension for
// std::filesystem and gets the fallback too.
std::string type_by_extension(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".pdf", "application/pdf"},
        {".xml", "text/xml; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (auto [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

void list_directory(Context& ctx, const std::string& dir, std::span<const std::string> hidden) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        int error = 0;
        // The lookup follows links, so a link to a hidden file is left out as well.
        if (auto info = stat_file(entry.path().string(), error); info && is_hidden(*info, hidden))
            continue;
        std::string name = entry.path().filename().string();
        if (entry.is_directory(ec)) name += "/";
        names.push_back(std::move(name));
    }
    if (ec) return error_text(ctx, 500, "Error reading directory");
    std::sort(names.begin(), names.end());
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
        // The name is escaped for the URL first and for HTML second, because the finished URL sits
        // inside an attribute.
        body += "<a href=\"" + html_escape(percent_encode(name, "/!$&'()*+,;=:@")) + "\">" +
                html_escape(name) + "</a>\n";
    }
    body += "</pre>\n";
    ctx.response.text(200, "text/html; charset=utf-8", std::move(body));
}

// True when the client's copy is current. If-None-Match, when sent, decides alone: no
// answer carries an entity tag, so only "*" (any current copy) matches.
bool not_modified(const Request& req, std::int64_t mtime) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (auto tags = req.header("If-None-Match")) return etag_matches(*tags, {});
    auto ims = req.header("If-Modified-Since");
    std::int64_t since = 0;
    // An unreadable date counts as no condition, so the file is sent. Both sides are whole
    // seconds, and equal times mean unchanged.
    return ims && parse_http_date(std::string(*ims), since) && mtime <= since;
}

struct ByteRange {
    std::uint64_t start, length;
};

// Parses a single "bytes=a-b" range. Returns false for a range that cannot be satisfied;
// leaves `range` empty when the header is absent, malformed or asks for several ranges.
bool parse_range(std::string_view header, std::uint64_t size, std::optional<ByteRange>& range) {
    if (!header.starts_with("bytes=")) return true;
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) return true;
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return true;
    auto number = [](std::string_view s, std::uint64_t& out) {
        // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the
        // sum below cannot overflow.
        if (s.empty() || s.size() > 19) return false;
        out = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    std::string_view first = header.substr(0, dash), last = header.substr(dash + 1);
    std::uint64_t a = 0, b = 0;
    if (first.empty()) {  // suffix: the last b bytes
        if (!number(last, b)) return true;
        if (b == 0) return false;
        // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes becomes start
        // 0, length 200.
        b = std::min(b, size);
        range = ByteRange{size - b, b};
        return true;
    }
    if (!number(first, a)) return true;
    // Also catches an empty file, for which size - 1 below would wrap around.
    if (a >= size) return false;
    if (last.empty()) {
        b = size - 1;
    } else {
        // An end before the start counts as malformed: the header is ignored and the whole file is
        // sent.
        if (!number(last, b) || b < a) return true;
        // Of 1000 bytes, "bytes=900-5000" ends at 999 and yields start 900, length 100.
        b = std::min(b, size - 1);
    }
    range = ByteRange{a, b - a + 1};
    return true;
}

// Settles the 304 first, then the range and only then the type, so `describe` is not called for a
// 304 or 416.
void serve_content(Context& ctx, const std::string& path, const FileInfo& info,
                   const ServeOptions& options) {
    auto& res = ctx.response;
    res.set_header("Last-Modified", http_date(info.mtime));
    if (not_modified(ctx.request, info.mtime)) {
        res.remove_header("Content-Type");
        res.remove_header("Content-Length");
        res.status = 304;
        res.body.clear();
        return;
    }
    res.set_header("Accept-Ranges", "bytes");
    std::optional<ByteRange> range;
    auto range_header = ctx.request.header("Range");
    auto if_range = ctx.request.header("If-Range");
    // If-Range must equal the current Last-Modified text exactly. Another date or an entity tag
    // fails the comparison, and the client gets the whole file instead of a piece that may not fit
    // its older copy.
    bool range_applies = range_header && (!if_range || *if_range == http_date(info.mtime));
    if (range_applies && !parse_range(*range_header, info.size, range)) {
        res.set_header("Content-Range", "bytes */" + std::to_string(info.size));
        return error_text(ctx, 416, "invalid range: failed to overlap");
    }
    if (options.describe) {
        options.describe(res, path);
    } else if (!res.header("Content-Type")) {
        res.set_header("Content-Type", type_by_extension(path));
    }
    res.status = 200;
    res.body.clear();
    res.file_path = path;
    res.file_offset = 0;
    res.file_size = info.size;
    if (range) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                            std::to_string(range->start + range->length - 1) + "/" +
                                            std::to_string(info.size));
        res.file_offset = range->start;
        res.file_size = range->length;
    }
}

}  // namespace

// W/ is stripped from the listed tags but not from `etag`, so a caller's tag has to come without
// that prefix to match.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    std::string_view rest = if_none_match;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view tag = rest.substr(0, comma);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        // The emptiness check keeps a blank list item from matching a caller that has no tag.
        if (tag == "*" || (!tag.empty() && tag == etag)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::string http_date(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buf;
}

bool parse_http_date(const std::string& text, std::int64_t& unix_seconds) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime stops where the format ends, so leftover text makes the date invalid;
    // `unix_seconds` is then left as it was.
    if (!end || *end != '\0') return false;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    unix_seconds = static_cast<std::int64_t>(::timegm(&tm));
    return true;
}

void serve_file(Context& ctx, const std::string& file_path, std::span<const std::string> hidden) {
    ServeOptions options;
    options.hidden = hidden;
    serve_file(ctx, file_path, options);
}

void serve_file(Context& ctx, const std::string& file_path, const ServeOptions& options) {
    const std::string& url = ctx.request.path;
    if (has_control_breaks(url) || has_control_breaks(file_path) || contains_dot_dot(url)) {
        return error_text(ctx, 400, "invalid URL path");
    }
    // Gives a folder page one address: /docs/index.html is sent to /docs/. It comes before the
    // lookup, so it does not depend on the file existing.
    if (!options.files_only && url.ends_with("/index.html")) return local_redirect(ctx, "./");
    int error = 0;
    auto info = stat_file(file_path, error);
    // Same answer as for a missing file, so it does not tell that the file exists.
    if (info && is_hidden(*info, options.hidden)) return error_text(ctx, 404, "404 page not found");
    if (!info) {
        // ENOTDIR means that a middle part of the path is not a folder, as in a.txt/b.
        if (error == ENOENT || error == ENOTDIR) return error_text(ctx, 404, "404 page not found");
        if (error == EACCES) return error_text(ctx, 403, "403 Forbidden");
        return error_text(ctx, 500, "500 Internal Server Error");
    }
    std::string path = file_path;
    // Nor a pipe or device: opening one could hang the thread.
    if (options.files_only && !info->is_regular) return error_text(ctx, 404, "404 page not found");
    if (info->is_directory) {
        // Relative links resolve against the last slash: "a.txt" on a page at /docs would mean
        // /a.txt, at /docs/ it means /docs/a.txt.
        if (url.empty() || url.back() != '/') {
            return local_redirect(ctx, last_raw_segment(ctx.request.raw_path) + "/");
        }
        // "/srv/www" and "/srv/www/" both give "/srv/www/index.html", and "/" gives "/index.html".
        std::string index = path;
        while (!index.empty() && index.back() == '/') index.pop_back();
        index += "/index.html";
        int index_error = 0;
        if (auto index_info = stat_file(index, index_error);
            index_info && !index_info->is_directory && !is_hidden(*index_info, options.hidden)) {
            // Both change together, because the length and date sent come from `info`.
            path = index;
            info = index_info;
        } else {
            // A listing is dated by the folder itself, whose time moves when entries are added,
            // removed or renamed.
            if (not_modified(ctx.request, info->mtime)) {
                ctx.response.status = 304;
                return;
            }
            ctx.response.set_header("Last-Modified", http_date(info->mtime));
            return list_directory(ctx, path, options.hidden);
        }
    }
    // A regular file that cannot be opened answers like a missing one.
    if (std::ifstream probe(path, std::ios::binary); !probe) {
        return error_text(ctx, errno == EACCES ? 403 : 404,
                          errno == EACCES ? "403 Forbidden" : "404 page not found");
    }
    serve_content(ctx, path, *info, options);
}

}  // namespace lw::http
