#pragma once
// The upload service: checks one uploaded image, names it and stores it in the back end that
// GCS_WHERE_FILE_STORED picks ("gcs", "s3" or "local"), giving the stored copy's address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "util/result.hpp"

namespace lw::storage {

class GcsClient;
class S3Client;

inline constexpr std::size_t kMaxFileSize = 10 * 1024 * 1024;
inline constexpr const char* kFileTooLarge = "file size too large, maximum allowed is 10 MB";
inline constexpr const char* kBadExtension =
    "file extension not allowed, only .png, .jpg, and .jpeg are allowed";

// Stores `file` under `upload_path` (a folder chosen by the caller, such as "/user") and gives
// its public address. The error text is meant for the client as it is. When the setting names
// no back end, nothing is checked or stored and the address is empty.
Result<std::string> SwitchUpload(const http::FilePart& file, std::string_view upload_path);

// Told of every upload to a back end and whether it was stored (the metrics count them);
// none unless set at start-up.
using UploadHook = void (*)(bool stored);
void set_upload_hook(UploadHook hook);

struct PreparedUpload;

// The back ends, given a prepared upload. The two bucket ones give the object key, the local
// one the file path.
Result<std::string> UploadFileGCS(const http::FilePart& file, std::string_view upload_path,
                                  std::string_view bucket, const PreparedUpload& prepared);
Result<std::string> UploadFileS3(const http::FilePart& file, std::string_view upload_path,
                                 std::string_view bucket, const PreparedUpload& prepared);
Result<std::string> UploadFileInternal(const http::FilePart& file, std::string_view upload_path,
                                       const PreparedUpload& prepared);

// The process-wide clients: set by start-up before serving, or by a test.
void set_gcs_client(std::shared_ptr<GcsClient> client);
void set_s3_client(std::shared_ptr<S3Client> client);
std::shared_ptr<GcsClient> gcs_client();
std::shared_ptr<S3Client> s3_client();

// --- The rules, as pure functions ---

// From the last '.' after the last '/' to the end; empty without such a dot.
std::string_view file_extension(std::string_view filename);

// Size first (more than kMaxFileSize), then the extension (.png, .jpg or .jpeg exactly).
Status check_file(std::size_t size, std::string_view filename);

// One clock reading: the seconds since 1970 and that instant's UTC date.
struct UploadMoment {
    std::int64_t unix_seconds = 0;
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
};
UploadMoment upload_moment(std::chrono::system_clock::time_point instant);

// What every back end starts from: a file that passed the checks, the moment that dates its
// folder, and the new name it is stored under.
struct PreparedUpload {
    UploadMoment moment;
    std::string name;
};
Result<PreparedUpload> prepare_upload(const http::FilePart& file);

// "<uuid>_<seconds><extension>".
std::string stored_name(std::string_view uuid, std::int64_t unix_seconds,
                        std::string_view extension);

// Bucket back ends: "public/data_upload" + upload_path + "/Y/MM/DD" (no separator before
// upload_path), and the key under it with backslashes turned into '/'.
std::string dated_folder(std::string_view upload_path, const UploadMoment& moment);
std::string object_key(std::string_view folder, std::string_view name);

// Local back end: the folder under the working directory that holds every upload, which is
// also the path of their addresses (see local_address).
inline constexpr std::string_view kLocalUploadFolder = "public/data_upload";

// Local back end: "public/data_upload/" + upload_path without leading '/' + "/Y/MM/DD".
std::string local_folder(std::string_view upload_path, const UploadMoment& moment);
std::string local_file_path(std::string_view folder, std::string_view name);

// domain (trailing '/' dropped) + "/" + (bucket + "/" + key, leading '/' dropped).
std::string bucket_address(std::string_view domain, std::string_view bucket, std::string_view key);
// origin (trailing '/' dropped) + "/" + path (leading '/' dropped).
std::string local_address(std::string_view origin, std::string_view path);

// STORAGE_TIMEOUT: whole seconds above zero (at most a day), else 60.
std::chrono::seconds storage_timeout(std::string_view setting);

}  // namespace lw::storage
