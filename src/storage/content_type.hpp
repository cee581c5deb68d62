#pragma once
// The MIME type of uploaded content, by libmagic.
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

}  // namespace lw::storage
