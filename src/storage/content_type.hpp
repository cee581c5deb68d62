#pragma once
// The MIME type of uploaded content, by libmagic, and what a bucket is told to serve it as.
#include <string>
#include <string_view>

#include "http/body.hpp"

namespace lw::storage {

// Detection looks at the first 64 KiB only.
inline constexpr std::size_t kSniffLength = 64 * 1024;

// "image/png", "image/jpeg", ... by content; "application/octet-stream" when libmagic cannot
// load or says nothing. Detection never fails an upload.
std::string DetectContentType(const http::FilePart& file);
std::string detect_content_type(std::string_view bytes);
// The same for a stored file, from its first kSniffLength bytes; "application/octet-stream"
// when it cannot be read.
std::string detect_file_content_type(const std::string& path);

// What a bucket stores an object with: the type it is served as and, for anything that is not
// a passive image or document, a Content-Disposition that makes browsers download it instead
// of showing it (an HTML or SVG file named x.png would otherwise run as a page of the bucket).
struct StoredType {
    std::string content_type;
    std::string content_disposition;  // "attachment", or empty: none sent
};

// The detected type as it is when on the allow-list (image/png, image/jpeg, image/gif,
// image/webp, image/bmp, image/tiff, application/pdf); anything else, any variant spelling
// included, is application/octet-stream as an attachment. Both bucket back ends use it.
StoredType stored_type(std::string_view detected);

}  // namespace lw::storage
