#pragma once
// Shared pieces of the upload tests: files to upload, settings, a scratch working directory
// and peers that refuse or never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "http/body.hpp"
#include "net/http_client.hpp"
#include "storage/upload.hpp"
#include "support/temp_folder.hpp"

namespace lw::test {

// Enough of a PNG and a JPEG for content detection.
inline std::string png_bytes(std::size_t total = 64) {
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
    bytes += std::string("\x1f\xf3\xff\x61", 4);
    if (bytes.size() < total) bytes.resize(total, '\x42');
    return bytes;
}

inline std::string jpeg_bytes() {
    return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xdb", 22) +
           std::string(100, '\x10');
}

// Content that a browser would run if a bucket served it with its own type, and passive
// content that may keep its type; with what content detection makes of each.
struct SniffedSample {
    const char* what;
    std::string bytes;
    const char* detected;
};

inline std::vector<SniffedSample> active_samples() {
    return {
        {"html",
         "<!DOCTYPE html>\n<html><body><script>alert(document.domain)</script></body></html>\n",
         "text/html"},
        {"svg",
         "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">"
         "<script>alert(document.domain)</script></svg>\n",
         "image/svg+xml"},
        {"javascript", "#!/usr/bin/env node\nalert(document.domain);\n", "application/javascript"},
        {"plain script", "alert(document.domain);\n", "text/plain"},
    };
}

inline std::vector<SniffedSample> passive_samples() {
    return {
        {"png", png_bytes(), "image/png"},
        {"jpeg", jpeg_bytes(), "image/jpeg"},
        {"gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 14), "image/gif"},
        {"pdf",
         "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n",
         "application/pdf"},
    };
}

// Each sample with the type and disposition a bucket must be sent for it: active content as a
// download of no particular type, passive content with the type detected.
struct ExpectedObject {
    SniffedSample sample;
    std::string type;
    std::string disposition;
};

inline std::vector<ExpectedObject> expected_objects() {
    std::vector<ExpectedObject> out;
    for (auto& sample : active_samples())
        out.push_back({sample, "application/octet-stream", "attachment"});
    for (auto& sample : passive_samples()) out.push_back({sample, sample.detected, ""});
    return out;
}

// An uploaded file whose bytes live as long as it does, like the request body they view.
struct TestFile {
    std::string filename;
    std::string bytes;
    http::FilePart part() const { return {"file", filename, "application/octet-stream", bytes}; }
};

inline config::Settings storage_settings(std::string backend) {
    config::Settings s;
    s.storage_backend = std::move(backend);
    s.bucket_name = "lodgeway";
    s.gcs_domain_url = "https://storage.googleapis.com/";
    s.s3_domain_url = "https://lodgeway.sgp1.cdn.example.com//";
    s.client_origin = "http://localhost:3001/";
    s.storage_timeout = "10";
    return s;
}

// Runs the test in a fresh directory, for the local back end and key files.
class ScratchDirectory {
  public:
    ScratchDirectory() : previous_(std::filesystem::current_path()) {
        path_ = make_temp_subfolder("storage-");
        std::filesystem::current_path(path_);
    }
    ~ScratchDirectory() {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// Every regular file under `root`, relative to it.
inline std::vector<std::string> files_under(const std::filesystem::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            found.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    return found;
}

// A port that accepts connections (the kernel does) but never answers.
class SilentPeer {
  public:
    SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// Settings and clients are process-wide; each test starts and ends without them.
class UploadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { net::global_init(); }
    void TearDown() override {
        storage::set_s3_client(nullptr);
        storage::set_gcs_client(nullptr);
        config::replace_settings({});
    }
};

}  // namespace lw::test
