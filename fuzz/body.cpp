// Body readers under a fuzzed Content-Type. Input: the Content-Type, a '\n', then the body.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/body.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;
using Json = nlohmann::ordered_json;

std::size_t depth(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) deepest = std::max(deepest, depth(item));
        return deepest + 1;
    }
    return 0;
}

// The body is JSON exactly when nlohmann reads it, and reads as the same value; only
// nesting deeper than our records could ever need may be refused.
void check_json(std::string_view body) {
    http::Request request;
    request.body = body;
    auto read = http::read_json(request);
    auto reference = fuzz::parse_json<Json>(body);
    if (read) {
        expect(reference.has_value(), "read_json accepts only JSON");
        expect(*read == *reference, "read_json reads the value nlohmann reads");
    } else if (reference) {
        expect(depth(*reference) > 32, "read_json accepts shallow JSON");
    }
}

bool is_form_type(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    return std::equal(media.begin(), media.end(), kForm.begin(), kForm.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// Body fields only for a URL-encoded body, then the query's.
void check_form(std::string_view content_type, std::string_view body) {
    http::Request request;
    expect(request.set_target("/f?q=1&r=%20"), "the fixed target is valid");
    request.headers.push_back({"Content-Type", std::string(content_type)});
    request.body = body;
    http::Values expected;
    if (is_form_type(content_type)) expected = http::parse_query(body);
    expected.append(http::parse_query("q=1&r=%20"));
    expect(http::read_form(request).pairs() == expected.pairs(),
           "read_form gives body fields only for a form, then the query");
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Whether `content`, followed by the CRLF that ends every part, holds a delimiter line:
// CRLF "--boundary", optionally "--", spaces or tabs, then CRLF. The boundary followed by
// anything else is content.
bool holds_delimiter_line(std::string_view content, std::string_view boundary) {
    const std::string text = std::string(content) + "\r\n";
    const std::string dash_boundary = "\r\n--" + std::string(boundary);
    for (auto at = text.find(dash_boundary); at != std::string::npos;
         at = text.find(dash_boundary, at + 1)) {
        std::size_t pos = at + dash_boundary.size();
        if (text.compare(pos, 2, "--") == 0) pos += 2;
        pos = text.find_first_not_of(" \t", pos);
        if (pos != std::string::npos && text.compare(pos, 2, "\r\n") == 0) return true;
    }
    return false;
}

// Whatever is accepted: files are views into the body, and no part holds a delimiter line.
void check_multipart(std::string_view content_type, std::string_view body) {
    auto form = http::parse_multipart(content_type, body);
    if (!form) return;
    auto boundary = http::header_parameter(content_type, "boundary");
    expect(boundary && !boundary->empty(), "multipart needs a boundary");
    for (const auto& file : form->files) {
        expect(inside(file.content, body), "file content is a view into the body");
        expect(!file.filename.empty(), "a file part has a file name");
        expect(!holds_delimiter_line(file.content, *boundary), "file content holds no delimiter");
    }
    for (const auto& [name, value] : form->values.pairs()) {
        expect(!holds_delimiter_line(value, *boundary), "field value holds no delimiter");
    }
}

std::string quoted_parameter(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// A boundary as RFC 2046 allows it, taken from the fuzzed Content-Type line when it is one.
std::string boundary_from(std::string_view line) {
    constexpr std::string_view kAllowed =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
    bool usable = !line.empty() && line.size() <= 70 && line.back() != ' ' &&
                  line.find_first_not_of(kAllowed) == std::string_view::npos;
    return usable ? std::string(line) : "lw-fuzz-boundary";
}

// A well-formed body built from the URL-encoded pairs of the input reads back as sent:
// even pairs as fields, odd ones as files.
void check_multipart_round_trip(std::string_view boundary_line, std::string_view pairs_text) {
    const std::string boundary = boundary_from(boundary_line);
    const std::string delimiter = "--" + boundary;
    std::string body;
    http::Values expected_values;
    std::vector<std::pair<std::string, std::string>> expected_files;  // field, content
    std::size_t index = 0;
    const http::Values pairs = http::parse_query(pairs_text);
    for (const auto& [name, value] : pairs.pairs()) {
        if (name.find_first_of("\r\n") != std::string::npos) continue;
        if (holds_delimiter_line(value, boundary)) continue;
        bool file = index++ % 2 == 1;
        body += delimiter + "\r\nContent-Disposition: form-data; name=" + quoted_parameter(name);
        if (file) {
            body += "; filename=\"part.bin\"\r\nContent-Type: application/octet-stream";
            expected_files.emplace_back(name, value);
        } else {
            expected_values.add(name, value);
        }
        body += "\r\n\r\n" + value + "\r\n";
    }
    body += delimiter + "--\r\n";
    auto form =
        http::parse_multipart("multipart/form-data; boundary=" + quoted_parameter(boundary), body);
    expect(form.ok(), "a well-formed multipart body is read");
    expect(form->values.pairs() == expected_values.pairs(), "multipart fields read back as sent");
    expect(form->files.size() == expected_files.size(), "every file part is read");
    for (std::size_t i = 0; i < expected_files.size(); ++i) {
        const auto& file = form->files[i];
        expect(file.field == expected_files[i].first && file.content == expected_files[i].second,
               "file parts read back as sent");
        expect(file.filename == "part.bin" && file.content_type == "application/octet-stream",
               "file name and type read back as sent");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [content_type, body] = fuzz::split_line(fuzz::as_text(data, size));
    check_json(body);
    check_form(content_type, body);
    check_multipart(content_type, body);
    check_multipart_round_trip(content_type, body);
    return 0;
}
