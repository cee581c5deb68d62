#pragma once
// Readers for request bodies: JSON, URL-encoded forms (with the query string) and
// multipart/form-data with file parts.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "util/result.hpp"

namespace lw::http {

// The body as one JSON value, members in document order; an empty body is the error "EOF".
Result<nlohmann::ordered_json> read_json(const Request& request);

// URL-encoded body fields (only for that content type) followed by the query string's.
Values read_form(const Request& request);

// One uploaded file. Its content is a view into the request body, which must outlive it.
struct FilePart {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string_view content;
    std::size_t size() const { return content.size(); }
};

struct MultipartForm {
    Values values;
    std::vector<FilePart> files;
    // The first file sent under `field`, or the error "http: no such file".
    Result<const FilePart*> file(std::string_view field) const;
};

// Parses a multipart/form-data body by the boundary of its Content-Type. The boundary ends
// a part only as a whole delimiter line; followed by other bytes it is part of the content.
Result<MultipartForm> read_multipart(const Request& request);
Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body);

// The value of one parameter of a header such as Content-Type ("boundary", "name").
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

}  // namespace lw::http
