/*
 * Names the MIME type of content with libmagic, then decides how a bucket should serve it. A file
 * on disk is cut to its first bytes and goes through the same detection as content in memory.
 * Failures end in the unknown type, which stored_type turns into a download.
 */
#include "storage/content_type.hpp"

#include <magic.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace lw::storage {

namespace {

constexpr const char* kUnknownType = "application/octet-stream";

// Types a browser shows without running anything the file carries.
constexpr std::array<std::string_view, 7> kPassiveTypes = {
    "image/png", "image/jpeg", "image/gif",       "image/webp",
    "image/bmp", "image/tiff", "application/pdf",
};

// A magic_t is not safe to share between threads, so each thread loads its own once.
class ThreadMagic {
  public:
    ThreadMagic() : cookie_(magic_open(MAGIC_MIME_TYPE)) {
        // A failed load leaves a null cookie, which detection reads as "no libmagic" for the rest
        // of the thread's life.
        if (cookie_ && magic_load(cookie_, nullptr) != 0) {
            magic_close(cookie_);
            cookie_ = nullptr;
        }
    }
    ~ThreadMagic() {
        if (cookie_) magic_close(cookie_);
    }
    // A copy would close the same cookie twice.
    ThreadMagic(const ThreadMagic&) = delete;
    ThreadMagic& operator=(const ThreadMagic&) = delete;
    magic_t get() const { return cookie_; }

  private:
    magic_t cookie_;
};

}  // namespace

std::string detect_content_type(std::string_view bytes) {
    thread_local ThreadMagic magic;
    if (!magic.get()) return kUnknownType;
    std::size_t length = std::min(bytes.size(), kSniffLength);
    const char* type = magic_buffer(magic.get(), bytes.data(), length);
    if (!type || *type == '\0') return kUnknownType;
    return type;
}

std::string detect_file_content_type(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return kUnknownType;
    std::string head(kSniffLength, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (file.bad()) return kUnknownType;
    // A file shorter than the buffer ends the read early without setting bad(). Cutting to the
    // bytes read keeps the zero padding out of detection.
    head.resize(static_cast<std::size_t>(file.gcount()));
    return detect_content_type(head);
}

std::string DetectContentType(const http::FilePart& file) {
    return detect_content_type(file.content);
}

StoredType stored_type(std::string_view detected) {
    // The match is exact, so "image/png; charset=binary" would be stored as an attachment.
    if (std::find(kPassiveTypes.begin(), kPassiveTypes.end(), detected) != kPassiveTypes.end())
        return {std::string(detected), ""};
    return {kUnknownType, "attachment"};
}

}  // namespace lw::storage
