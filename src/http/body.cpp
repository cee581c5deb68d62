/*
 * Turns the bytes of a request body into JSON, form values or multipart parts, and reports
 * malformed JSON or multipart input as an error text. parse_multipart() takes the boundary from
 * the Content-Type and walks from one delimiter line to the next; the delimiter that ends a part
 * also opens the following one or closes the form. header_parameter() reads both that boundary and
 * the names inside a part's headers. File contents stay views into the body, while plain fields
 * are copied.
 */
#include "http/body.hpp"

#include <nlohmann/json.hpp>

namespace lw::http {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t");
    // For blank text, substr() below would get npos as its start and throw.
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

struct PartHeaders {
    std::string disposition;
    std::string content_type;
};

// Expects the header lines without the blank line that ends them. If a header is repeated the last
// one wins, and a line without a colon fails the form.
Result<PartHeaders> parse_part_headers(std::string_view block) {
    PartHeaders h;
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        // The last line has no CRLF after it, so npos means the rest has been taken and the loop
        // must end.
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail("multipart: malformed part header");
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") h.disposition = value;
        if (name == "content-type") h.content_type = value;
    }
    return h;
}

}  // namespace

namespace {

// Unrelated to the JSON library's exceptions, so read_json() can tell its own refusal from a
// syntax error.
struct TooDeep {};

}  // namespace

Result<nlohmann::ordered_json> read_json(const Request& request) {
    if (request.body.empty()) return fail("EOF");
    if (request.body.size() > kJsonBodyLimit) return fail("request body too large");
    // Our records are flat; nesting is refused while parsing, before it costs memory.
    auto depth_guard = [](int depth, nlohmann::ordered_json::parse_event_t event,
                          nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        // The outermost object or array starts at depth 0, so exactly kJsonDepthLimit levels are
        // accepted.
        if ((event == Event::object_start || event == Event::array_start) &&
            depth >= kJsonDepthLimit) {
            // Returning false would merely discard this value and parse on; throwing stops the
            // work.
            throw TooDeep{};
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(request.body, depth_guard);
    } catch (const TooDeep&) {
        return fail("invalid JSON: nested deeper than " + std::to_string(kJsonDepthLimit) +
                    " levels");
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// Another content type is no error: the result then holds just the query string's values.
Values read_form(const Request& request) {
    Values values;
    if (request.media_type() == "application/x-www-form-urlencoded") {
        values = parse_query(request.body);
    }
    values.append(request.query());
    return values;
}

// Skips the text before the first semicolon, then tries the parameters in order. Keys are
// lowercased but `name` is not, so callers must pass it in lower case.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
    auto semi = header.find(';');
    while (semi != std::string_view::npos) {
        header.remove_prefix(semi + 1);
        std::string_view rest = trim(header);
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = lower(trim(rest.substr(0, eq)));
        rest = trim(rest.substr(eq + 1));
        std::string value;
        std::size_t used = 0;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash is dropped and the next character taken as it is, so an escaped
                // quote doesn't end the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            if (i >= rest.size()) return std::nullopt;  // unterminated quote
            // Resuming after the closing quote keeps a semicolon inside it from acting as a
            // separator: name="a;b" yields a;b.
            used = i + 1;
        } else {
            // For the last parameter this is npos: substr() then takes everything left, and the
            // std::min below keeps the next substr() in range.
            used = rest.find(';');
            value = std::string(trim(rest.substr(0, used)));
        }
        if (key == name) return value;
        header = rest.substr(std::min(used, rest.size()));
        semi = header.find(';');
    }
    return std::nullopt;
}

// The pointer refers into this form's vector, so it lasts no longer than the form and is
// invalidated if files grows.
Result<const FilePart*> MultipartForm::file(std::string_view field) const {
    for (const auto& f : files) {
        if (f.field == field) return &f;
    }
    return fail("http: no such file");
}

Result<MultipartForm> read_multipart(const Request& request) {
    return parse_multipart(request.header("Content-Type").value_or(""), request.body);
}

namespace {

// Where a delimiter line ends the text before it, and what it opens.
struct Delimiter {
    enum Kind { kNone, kOpen, kClose } kind = kNone;
    std::size_t start = 0;       // its first byte: the CRLF before "--boundary", if any
    std::size_t part_start = 0;  // past its line end, where the next part's headers begin
};

std::size_t skip_padding(std::string_view body, std::size_t pos) {
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    return pos;
}

// What "--boundary" makes of the bytes after it at `pos`. Only transport padding then CRLF
// (or, after the closing "--", the end of the body) makes it a delimiter; anything else
// means the boundary text is part of the content.
Delimiter delimiter_at(std::string_view body, std::size_t start, std::size_t pos) {
    if (body.substr(pos, 2) == "--") {
        pos = skip_padding(body, pos + 2);
        if (pos == body.size() || body.substr(pos, 2) == "\r\n") {
            return {Delimiter::kClose, start, pos};
        }
        return {};
    }
    pos = skip_padding(body, pos);
    if (body.substr(pos, 2) != "\r\n") return {};
    return {Delimiter::kOpen, start, pos + 2};
}

// The first delimiter line from `from` on: CRLF, "--boundary", then what delimiter_at wants.
Delimiter next_delimiter(std::string_view body, std::string_view dash_boundary, std::size_t from) {
    // Including the CRLF ties the match to the start of a line and makes that line end part of the
    // delimiter, not of the content before it.
    const std::string needle = "\r\n" + std::string(dash_boundary);
    for (auto at = body.find(needle, from); at != std::string_view::npos;
         at = body.find(needle, at + 1)) {
        if (auto found = delimiter_at(body, at, at + needle.size()); found.kind != Delimiter::kNone)
            return found;
    }
    return {};
}

}  // namespace

Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body) {
    std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
    if (media != "multipart/form-data" && media != "multipart/mixed") {
        return fail("request Content-Type isn't multipart/form-data");
    }
    auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return fail("no multipart boundary param in Content-Type");
    const std::string dash_boundary = "--" + *boundary;
    const std::string truncated = "multipart: body ends before the closing boundary";

    MultipartForm form;
    // The first delimiter may open the body; after a preamble it follows a line end.
    Delimiter delimiter;
    // At the very start of the body there is no CRLF for next_delimiter() to find, so this case is
    // tested on its own.
    if (body.starts_with(dash_boundary)) delimiter = delimiter_at(body, 0, dash_boundary.size());
    if (delimiter.kind == Delimiter::kNone) delimiter = next_delimiter(body, dash_boundary, 0);
    while (true) {
        if (delimiter.kind == Delimiter::kNone) return fail(truncated);
        if (delimiter.kind == Delimiter::kClose) return form;
        std::size_t pos = delimiter.part_start;
        auto header_end = body.find("\r\n\r\n", pos);
        std::size_t content_start;
        std::string_view header_block;
        // Tested before header_end is used: without headers, the next blank line may lie inside
        // the content or a later part.
        if (body.substr(pos, 2) == "\r\n") {  // a part without headers
            content_start = pos + 2;
        } else {
            if (header_end == std::string_view::npos) return fail(truncated);
            header_block = body.substr(pos, header_end - pos);
            content_start = header_end + 4;
        }
        // Found before the part is stored, so a body cut off in the middle of a file fails as a
        // whole and doesn't yield a shortened file.
        delimiter = next_delimiter(body, dash_boundary, content_start);
        if (delimiter.kind == Delimiter::kNone) return fail(truncated);
        auto headers = parse_part_headers(header_block);
        if (!headers) return Error{headers.error()};
        // delimiter.start is at the CRLF, so "abc\r\n--X" gives the three bytes "abc".
        std::string_view content = body.substr(content_start, delimiter.start - content_start);
        auto name = header_parameter(headers->disposition, "name");
        auto filename = header_parameter(headers->disposition, "filename");
        // An empty file name is what a browser sends for a file input left empty: a plain field.
        if (name && filename && !filename->empty()) {
            form.files.push_back({*name, *filename, headers->content_type, content});
        } else if (name) {
            // Copied, so it doesn't depend on the body. A part with no name matches neither branch
            // and is dropped without an error.
            form.values.add(*name, std::string(content));
        }
    }
}

}  // namespace lw::http
