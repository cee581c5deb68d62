/*
 * Writes response heads and chunk frames as text. Both head functions first let fits_plain_path
 * decide whether the answer suits them and return false before the first append if it does not, so
 * the caller can fall back with the same buffer. Otherwise they share append_status_and_fields and
 * differ in the framing they add after it.
 */
#include "http/plain_response.hpp"

#include <ostream>  // status.hpp prints statuses but does not include it

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace lw::http {

namespace {

bool is_framing_header(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
           iequals(name, "Connection");
}

// Beast stores field values without surrounding spaces and tabs.
std::string_view trim_blanks(std::string_view value) {
    auto first = value.find_first_not_of(" \t");
    // A value of blanks alone would make substr throw below, so it becomes empty here. For " a
    // b\t" first is 1 and the last non-blank is 3, which leaves the 3 characters "a b".
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool fits_plain_path(const Response& response, unsigned version) {
    int status = response.status;
    if (version != 10 && version != 11) return false;
    if (!response.file_path.empty()) return false;
    // Interim statuses, 204 and 304 have no body to frame, and above 999 the code would not have
    // the three digits a status line needs.
    if (status < 200 || status > 999 || status == 204 || status == 304) return false;
    const auto& headers = response.headers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Beast refuses fields this long; its answer is its own.
        if (headers[i].name.size() > 60000 || headers[i].value.size() > 60000) return false;
        if (is_framing_header(headers[i].name)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            // Session::fill uses set, which keeps the last of repeated names; the loop that writes
            // the fields here would send both.
            if (iequals(headers[i].name, headers[j].name)) return false;
        }
    }
    return true;
}

void append_number(std::string& out, unsigned long long value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

namespace {

void append_status_and_fields(std::string& head, const Response& response, unsigned version,
                              bool keep_alive) {
    head += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    append_number(head, static_cast<unsigned>(response.status));
    head += ' ';
    auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& h : response.headers) {
        head += h.name;
        head += ": ";
        head += trim_blanks(h.value);
        head += "\r\n";
    }
    // What keep_alive() leaves: 1.1 says only "close", 1.0 only "keep-alive".
    if (version == 11 && !keep_alive) head += "Connection: close\r\n";
    if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
}

}  // namespace

bool append_plain_head(std::string& head, const Response& response, unsigned version,
                       bool keep_alive) {
    if (!fits_plain_path(response, version)) return false;
    append_status_and_fields(head, response, version, keep_alive);
    head += "Content-Length: ";
    append_number(head, response.body.size());
    head += "\r\n\r\n";
    return true;
}

bool append_pieces_head(std::string& head, const Response& response, unsigned version,
                        bool keep_alive) {
    if (!fits_plain_path(response, version) || (version == 10 && keep_alive)) return false;
    append_status_and_fields(head, response, version, keep_alive);
    if (version == 11) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return true;
}

std::string chunk_frame(std::string_view piece) {
    char size[20];
    auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    std::string out;
    // At most 16 hex digits and two CRLFs, 20 bytes, surround the piece, so one allocation is
    // enough. A 26-byte piece is framed as "1a", CRLF, the piece, CRLF. An empty piece ends the
    // body, so it must not be framed midway.
    out.reserve(piece.size() + 24);
    out.append(size, end);
    out += "\r\n";
    out += piece;
    out += "\r\n";
    return out;
}

}  // namespace lw::http
