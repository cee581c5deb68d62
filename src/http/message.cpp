/*
 * Holds the request and response helpers: splitting and decoding the target, looking up headers
 * without regard to case, and replacing a response's body or headers. A request's query is parsed
 * on first use and kept until set_target drops it. when_body_sent wraps the source of a body in
 * pieces, so that the total size is reported once, however the sending ends.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace lw::http {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative char other than EOF,
               // which bytes above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_writable_header(const Header& header) {
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (!std::isalnum(c) && kTokenMarks.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    // The length is given because the literal starts with NUL; without it the view would be empty
    // and match nothing.
    return header.value.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

bool Request::set_target(std::string target_text) {
    target = std::move(target_text);
    auto q = target.find('?');
    // "/a%20b?x=1" gives raw_path "/a%20b", raw_query "x=1" and path "/a b". With no '?', q is
    // npos and the whole target is the path.
    raw_path = target.substr(0, q);
    raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    query_.reset();
    auto decoded = percent_decode(raw_path, false);
    // On a bad escape the target, raw path and raw query are already the new ones, but path keeps
    // its former value.
    if (!decoded) return false;
    path = std::move(*decoded);
    return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string Request::media_type() const {
    return http::media_type(header("Content-Type").value_or(""));
}

std::string media_type(std::string_view content_type) {
    std::string value(content_type.substr(0, content_type.find(';')));
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t");
    // A blank value has no first character to cut from, so it becomes empty; " Text/HTML ;
    // charset=utf-8" ends as "text/html".
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return value;
}

const Values& Request::query() const {
    // A later direct change to raw_query is not noticed once this is filled; only set_target
    // clears it.
    if (!query_) query_ = parse_query(raw_query);
    return *query_;
}

void Response::set_header(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

void Response::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

namespace {

struct SentBytes {
    std::uint64_t bytes = 0;
    std::function<void(std::uint64_t)> done;

    void finish() {
        if (!done) return;
        // The callback is moved out and cleared before it is called, so the destructor's later
        // finish() finds nothing left to tell.
        auto tell = std::move(done);
        done = nullptr;
        tell(bytes);
    }
    ~SentBytes() { finish(); }
};

}  // namespace

void when_body_sent(Response& response, std::function<void(std::uint64_t bytes)> done) {
    // The count is shared because std::function may copy the wrapper; when the last copy goes, the
    // destructor reports an unfinished body.
    auto sent = std::make_shared<SentBytes>();
    // The first piece is already in body. With 10 bytes there and pieces of 5, 3 and 0, done
    // receives 18. response.rest must be set beforehand, as the wrapper calls it unchecked.
    sent->bytes = response.body.size();
    sent->done = std::move(done);
    response.rest = [rest = std::move(response.rest), sent]() -> Result<std::string> {
        auto piece = rest();
        if (piece) sent->bytes += piece->size();
        if (!piece || piece->empty()) sent->finish();
        return piece;
    };
}

void Response::text(int code, std::string content_type, std::string content) {
    status = code;
    set_header("Content-Type", std::move(content_type));
    body = std::move(content);
    // body_size() goes by file_path, so a leftover path would make it report the file's size for
    // this text.
    file_path.clear();
    rest = nullptr;
}

}  // namespace lw::http

namespace lw::http {

std::string html_escape(std::string_view text) {
    std::string out;
    // Each input character is handled once, so the '&' of an inserted entity is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace lw::http
