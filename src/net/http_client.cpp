/*
 * Runs one blocking HTTP exchange on a curl handle that belongs to the calling thread. perform()
 * resets that handle, sets its options from the request, lets set_method() choose how the body
 * goes out, and then hands control to curl, which calls back into the small functions here to read
 * the upload and store the answer. Those callbacks work on objects in perform()'s own frame, while
 * the handle itself lives until the thread ends.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <curl/header.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/percent_encoding.hpp"

namespace lw::net {

namespace {

// One easy handle per thread: curl_easy_reset keeps its connection and DNS caches, so
// repeated calls to the same host reuse the connection.
class ThreadHandle {
  public:
    ThreadHandle() : handle_(curl_easy_init()) {}
    ~ThreadHandle() {
        if (handle_) curl_easy_cleanup(handle_);
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    CURL* get() const { return handle_; }

  private:
    CURL* handle_;
};

// The first call on a thread creates its handle and later calls return the same one. If curl could
// not create it, the thread keeps getting null, which perform() reports as an error.
CURL* thread_handle() {
    thread_local ThreadHandle handle;
    return handle.get();
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        // A failed append returns null and leaves the old list intact, so `list` changes only
        // after the check and the destructor still frees what was built.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

struct UploadSource {
    std::string_view body;
    std::size_t offset = 0;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<UploadSource*>(user);
    // `offset` never passes the body's size, here or in seek_body(), so the subtraction cannot
    // wrap. Once all is sent this gives 0, which curl takes as the end of the upload.
    std::size_t n = std::min(size * count, source->body.size() - source->offset);
    std::memcpy(buffer, source->body.data() + source->offset, n);
    source->offset += n;
    return n;
}

// curl rewinds when it resends on a fresh connection.
int seek_body(void* user, curl_off_t offset, int origin) {
    auto* source = static_cast<UploadSource*>(user);
    // The sign is tested before the cast, which would turn a negative offset into a huge one. An
    // offset equal to the size is allowed and means nothing is left to send.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source->body.size())
        return CURL_SEEKFUNC_CANTSEEK;
    source->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    std::size_t n = size * count;
    std::size_t room = kMaxResponseBody - std::min(kMaxResponseBody, body->size());
    body->append(data, std::min(n, room));
    // The full count is returned even when bytes were dropped, because curl aborts the transfer on
    // a smaller one. With 65,000 bytes kept and 16,384 arriving, room is 536: that many are
    // appended and 16,384 is returned.
    return n;
}

size_t drop_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

std::string curl_error_text(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') text += std::string(": ") + detail;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Method names are matched exactly, in upper case. For PUT the handle keeps a pointer to `source`,
// which must therefore outlive the transfer.
Status set_method(CURL* h, const OutgoingRequest& request, UploadSource& source) {
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        // Not CURLOPT_COPYPOSTFIELDS: the body is sent from where it lies.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The body is a view without a terminating NUL, so curl must be told its length instead of
        // measuring it.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // An empty view may hold a null pointer, and curl takes null fields as a request to fetch
        // the body through the read callback; "" keeps it an empty body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    } else if (request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &source);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.body.size()));
    } else {
        return fail("unsupported method " + request.method);
    }
    return {};
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<IncomingResponse> perform(const OutgoingRequest& request) {
    global_init();
    CURL* h = thread_handle();
    if (!h) return fail("cannot create a curl handle");
    // Without this, options of the thread's previous request, such as its credentials or PUT
    // upload, would carry over.
    curl_easy_reset(h);

    char detail[CURL_ERROR_SIZE] = {};
    IncomingResponse response;
    UploadSource source{request.body};
    HeaderList headers;
    for (const auto& line : request.headers) {
        if (!headers.add(line)) return fail("out of memory");
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    // curl reads 0 as no limit, so the exchange is bounded only when the request's timeout is
    // above zero.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, request.keep_body ? keep_body : drop_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // curl signs with the user name and password as the key pair; without a signature setting both
    // are ignored.
    if (!request.aws_sigv4.empty()) {
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
        curl_easy_setopt(h, CURLOPT_USERNAME, request.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }
    if (Status method = set_method(h, request, source); !method) return fail(method.error());

    CURLcode code = curl_easy_perform(h);
    // The handle outlives this call; drop the pointers into this frame.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK) return fail(curl_error_text(code, detail));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    for (const auto& name : request.response_headers) {
        curl_header* header = nullptr;
        // Index 0 with request -1 asks for the first value in the last response of the transfer.
        // Names the answer lacks are skipped, so `headers` may be shorter than the list asked for.
        if (curl_easy_header(h, name.c_str(), 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
            response.headers.emplace_back(name, header->value);
    }
    return response;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
    // The qualification matters: a plain percent_encode would find this very function, turn the
    // string into a bool and call itself forever.
    return lw::percent_encode(text, keep_slash ? "/" : "");
}

}  // namespace lw::net
