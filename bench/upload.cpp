// SwitchUpload to the S3 double against bare libcurl PUTs carrying the same headers and
// signature, from the same threads, in one run: 16 threads, each uploading its own 10 MiB
// file, one way and then the other, in turn. Each side's MB/s counts the time its own calls
// took, so both meet the same machine load. Also prints the ratio and the peak RSS, which
// shows whether the upload path copies the file.
//   upload_bench [UPLOADS_PER_THREAD]
// The double runs in a child process, so the RSS is the uploading side's alone.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "doubles/s3_double.hpp"
#include "net/http_client.hpp"
#include "storage/s3.hpp"
#include "storage/upload.hpp"

using namespace lw;

namespace {

constexpr int kThreads = 16;
constexpr std::size_t kFileSize = storage::kMaxFileSize;

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Runs the double in a child until the parent goes away; gives its port.
int start_double_process(const doubles::S3DoubleOptions& options) {
    int port_pipe[2], life_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) std::exit(1);
    if (fork() == 0) {
        close(port_pipe[0]);
        close(life_pipe[1]);
        doubles::S3Double s3(options);
        int port = s3.port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
        char byte;
        while (read(life_pipe[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(port_pipe[1]);
    close(life_pipe[0]);  // the write end stays open until this process exits
    int port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) std::exit(1);
    return port;
}

std::string make_file(int seed) {
    std::string bytes(kFileSize, '\0');
    std::memcpy(bytes.data(), "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (std::size_t i = 16; i < bytes.size(); ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

using Upload = std::function<bool(const std::string&)>;

struct Seconds {
    double ours = 0;
    double bare = 0;
};

double seconds_of(const Upload& upload, const std::string& file) {
    auto started = std::chrono::steady_clock::now();
    if (!upload(file)) std::exit(1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Every thread uploads its own file `count` times each way, alternating which goes first;
// gives the time spent in each way's calls, summed over the threads.
Seconds timed(const std::vector<std::string>& files, int count, const Upload& ours,
              const Upload& bare) {
    std::vector<Seconds> spent(files.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < files.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) {
                bool ours_first = (i + static_cast<int>(t)) % 2 == 0;
                if (ours_first) spent[t].ours += seconds_of(ours, files[t]);
                spent[t].bare += seconds_of(bare, files[t]);
                if (!ours_first) spent[t].ours += seconds_of(ours, files[t]);
            }
        });
    }
    for (auto& t : threads) t.join();
    Seconds total;
    for (const auto& s : spent) {
        total.ours += s.ours;
        total.bare += s.bare;
    }
    return total;
}

bool through_switch_upload(const std::string& file) {
    http::FilePart part{"file", "photo.png", "image/png", file};
    auto address = storage::SwitchUpload(part, "/images/1/2");
    if (!address) std::fprintf(stderr, "SwitchUpload: %s\n", address.error().c_str());
    return address.ok();
}

size_t read_from(char* buffer, size_t size, size_t count, void* user) {
    auto* rest = static_cast<std::string_view*>(user);
    std::size_t n = std::min(size * count, rest->size());
    std::memcpy(buffer, rest->data(), n);
    rest->remove_prefix(n);
    return n;
}

size_t drop(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The same request with libcurl alone: one reused handle per thread, same headers.
bool through_bare_curl(const std::string& file, int port, const doubles::S3DoubleOptions& o) {
    thread_local CURL* handle = curl_easy_init();
    thread_local int sequence = 0;
    std::string url = "http://lodgeway.localhost:" + std::to_string(port) + "/bare/" +
                      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                      "-" + std::to_string(sequence++) + ".png";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: image/png");
    headers = curl_slist_append(headers, "x-amz-acl: public-read");
    headers =
        curl_slist_append(headers, ("x-amz-content-sha256: " + storage::sha256_hex(file)).c_str());
    std::string_view rest = file;
    std::string sigv4 = "aws:amz:" + o.region + ":s3";
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_from);
    curl_easy_setopt(handle, CURLOPT_READDATA, &rest);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(handle, CURLOPT_USERNAME, o.access_key.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, o.secret_key.c_str());
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bare curl: %s, HTTP %ld\n", curl_easy_strerror(code), status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    doubles::S3DoubleOptions options;
    options.keep_bodies = false;
    const int port = start_double_process(options);

    net::global_init();
    config::Settings s;
    s.storage_backend = "s3";
    s.bucket_name = "lodgeway";
    s.s3_domain_url = "https://cdn.example.com";
    s.s3_endpoint = "http://localhost:" + std::to_string(port);
    s.s3_region = options.region;
    s.s3_access_key = options.access_key;
    s.s3_secret_key = options.secret_key;
    config::replace_settings(s);
    auto client = storage::InitializeS3DigitalOceanSpaces(s.bucket_name);
    if (!client) return 1;
    storage::set_s3_client(*client);

    std::vector<std::string> files;
    for (int t = 0; t < kThreads; ++t) files.push_back(make_file(t));
    long files_rss = peak_rss_mib();

    Upload bare = [&](const std::string& file) { return through_bare_curl(file, port, options); };
    Upload none = [](const std::string&) { return true; };
    // SwitchUpload alone first, for its peak RSS; then both, in turn.
    timed(files, 2, through_switch_upload, none);
    long ours_rss = peak_rss_mib();
    auto started = std::chrono::steady_clock::now();
    Seconds spent = timed(files, count, through_switch_upload, bare);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Each side's rate: its bytes over the time its calls took, spread over the threads.
    double megabytes = kThreads * count * static_cast<double>(kFileSize) / 1e6;
    double ours = megabytes / (spent.ours / kThreads);
    double theirs = megabytes / (spent.bare / kThreads);
    std::printf("%d threads x %d uploads x 10 MiB each way, to the S3 double, in %.1f s\n",
                kThreads, count, wall);
    std::printf("SwitchUpload: %.1f MB/s\n", ours);
    std::printf("bare libcurl: %.1f MB/s\n", theirs);
    std::printf("ratio SwitchUpload/bare: %.2f (goal >= 0.9)\n", ours / theirs);
    std::printf(
        "peak RSS: %ld MiB with the files alone, %ld MiB after SwitchUpload alone, %ld MiB "
        "at the end (files: %.0f MiB)\n",
        files_rss, ours_rss, peak_rss_mib(), kThreads * kFileSize / 1048576.0);
    return 0;
}
