/*
 * Checks an uploaded image, gives it a new name and a dated folder, and sends it to the configured
 * back end. SwitchUpload calls upload_to_backend, which prepares the file once, passes it to one
 * back end and turns the returned key or path into a public address; the outcome then goes to the
 * hook. The two client handles and the hook are process-wide state, and the clients have to be set
 * before uploads need them. The naming and address helpers below work only on their arguments.
 */
#include "storage/upload.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "config/settings.hpp"
#include "util/uuid.hpp"

namespace lw::storage {

namespace {

// Returned by reference so that the setter and the getter share one pointer, null until set. No
// lock guards it, so it must be set before other threads read it.
std::shared_ptr<GcsClient>& gcs_handle() {
    static std::shared_ptr<GcsClient> client;
    return client;
}

std::shared_ptr<S3Client>& s3_handle() {
    static std::shared_ptr<S3Client> client;
    return client;
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string_view trim_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

std::string forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Zero padding makes folder names sort by date: 7 March 2024 gives "2024/03/07".
std::string date_path(const UploadMoment& m) {
    char text[32];
    std::snprintf(text, sizeof text, "%d/%02u/%02u", m.year, m.month, m.day);
    return text;
}

// Atomic because uploads on several threads may load it while it is being set.
std::atomic<UploadHook> upload_hook{nullptr};

// The upload to the named back end; empty when none is named.
Result<std::string> upload_to_backend(const http::FilePart& file, std::string_view upload_path) {
    const auto& s = config::settings();
    const std::string& backend = s.storage_backend;
    // This success with an empty string is how SwitchUpload knows that nothing was attempted.
    if (backend != "s3" && backend != "gcs" && backend != "local") return std::string();
    auto prepared = prepare_upload(file);
    if (!prepared) return fail(prepared.error());
    if (backend == "s3") {
        auto key = UploadFileS3(file, upload_path, s.bucket_name, *prepared);
        if (!key) return fail(key.error());
        return bucket_address(s.s3_domain_url, s.bucket_name, *key);
    }
    if (backend == "gcs") {
        auto key = UploadFileGCS(file, upload_path, s.bucket_name, *prepared);
        if (!key) return fail(key.error());
        return bucket_address(s.gcs_domain_url, s.bucket_name, *key);
    }
    // Only "local" gets this far, as other names were turned away at the top.
    auto path = UploadFileInternal(file, upload_path, *prepared);
    if (!path) return fail(path.error());
    return local_address(s.client_origin, *path);
}

}  // namespace

Result<std::string> SwitchUpload(const http::FilePart& file, std::string_view upload_path) {
    auto stored = upload_to_backend(file, upload_path);
    // An error counts as an attempt, including a file refused by check_file, so the hook gets
    // false for those too.
    bool attempted = !stored || !stored->empty();
    // Relaxed order is enough: only the pointer itself is read, and no other data is published
    // through it.
    if (auto hook = upload_hook.load(std::memory_order_relaxed); hook && attempted)
        hook(stored.ok());
    return stored;
}

void set_upload_hook(UploadHook hook) {
    upload_hook = hook;
}

void set_gcs_client(std::shared_ptr<GcsClient> client) {
    // The former client is destroyed only once the last upload holding a copy lets go of it.
    gcs_handle() = std::move(client);
}

void set_s3_client(std::shared_ptr<S3Client> client) {
    s3_handle() = std::move(client);
}

std::shared_ptr<GcsClient> gcs_client() {
    return gcs_handle();
}

std::shared_ptr<S3Client> s3_client() {
    return s3_handle();
}

// The result is a view into filename and must not outlive it. "a.b/photo" has its dot at 1 and its
// slash at 3, so it has no extension; "x.tar.png" gives ".png".
std::string_view file_extension(std::string_view filename) {
    std::size_t slash = filename.rfind('/');
    std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (slash != std::string_view::npos && dot < slash) return {};
    return filename.substr(dot);
}

Status check_file(std::size_t size, std::string_view filename) {
    // Exactly 10485760 bytes still pass. The comparison below is case-sensitive, so ".PNG" is
    // refused.
    if (size > kMaxFileSize) return fail(kFileTooLarge);
    std::string_view ext = file_extension(filename);
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return fail(kBadExtension);
    return {};
}

Result<PreparedUpload> prepare_upload(const http::FilePart& file) {
    if (Status checked = check_file(file.size(), file.filename); !checked)
        return fail(checked.error());
    // The clock is read once for both the folder's date and the seconds in the name, so the two
    // cannot disagree around midnight.
    UploadMoment moment = upload_moment(std::chrono::system_clock::now());
    // Of the client's file name only the extension is kept, and check_file has already limited it
    // to three values, so no folder part from the client reaches the stored name.
    std::string name =
        stored_name(new_uuid_v4(), moment.unix_seconds, file_extension(file.filename));
    return PreparedUpload{moment, std::move(name)};
}

UploadMoment upload_moment(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    // floor rounds down even before 1970, where a cast would round towards zero: half a second
    // before the epoch gives -1 and the date 1969-12-31.
    auto whole = floor<seconds>(instant);
    year_month_day date{floor<days>(whole)};
    return {whole.time_since_epoch().count(), static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

std::string stored_name(std::string_view uuid, std::int64_t unix_seconds,
                        std::string_view extension) {
    std::string name(uuid);
    name += '_';
    name += std::to_string(unix_seconds);
    name += extension;
    return name;
}

std::string dated_folder(std::string_view upload_path, const UploadMoment& moment) {
    // upload_path has to bring its own leading '/': "/user" gives "public/data_upload/user/...",
    // but "user" would give "public/data_uploaduser/...".
    return "public/data_upload" + std::string(upload_path) + "/" + date_path(moment);
}

std::string object_key(std::string_view folder, std::string_view name) {
    return forward_slashes(std::string(folder) + "/" + std::string(name));
}

std::string local_folder(std::string_view upload_path, const UploadMoment& moment) {
    // "/user" and "user" give the same folder here. An empty upload_path leaves a doubled '/',
    // which make_directories skips.
    return forward_slashes(std::string(kLocalUploadFolder) + "/" +
                           std::string(trim_leading_slashes(upload_path)) + "/" +
                           date_path(moment));
}

std::string local_file_path(std::string_view folder, std::string_view name) {
    return forward_slashes(std::string(folder) + "/" + std::string(name));
}

std::string bucket_address(std::string_view domain, std::string_view bucket, std::string_view key) {
    // Bucket and key are joined before trimming, so an empty bucket leaves no doubled '/': domain
    // "d/" and key "k" give "d/k".
    std::string rest = std::string(bucket) + "/" + std::string(key);
    return std::string(trim_trailing_slashes(domain)) + "/" +
           std::string(trim_leading_slashes(rest));
}

std::string local_address(std::string_view origin, std::string_view path) {
    // An empty origin gives an address that starts with '/', relative to whichever host serves the
    // page.
    return std::string(trim_trailing_slashes(origin)) + "/" +
           std::string(trim_leading_slashes(path));
}

std::chrono::seconds storage_timeout(std::string_view setting) {
    return config::parse_seconds_setting(setting, std::chrono::seconds(60));
}

}  // namespace lw::storage
