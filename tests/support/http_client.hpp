#pragma once
// A plain-socket HTTP client for tests: sends bytes as given, reads one response.
#include <map>
#include <string>

namespace lw::test {

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool complete = true;  // false: a chunked body ended before its last chunk
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Opens a connection to 127.0.0.1:port, from `source` (another loopback address such as
// 127.0.0.2) when not empty; -1 on failure.
int connect_loopback(int port, const std::string& source = "");

// Sends `raw` and reads one response (Content-Length, chunked, or until close). status 0 on
// failure.
HttpReply exchange_raw(int port, const std::string& raw, const std::string& source = "");
HttpReply read_reply(int fd, bool head_request = false);
bool send_all(int fd, const std::string& data);

// Builds and sends a request with Connection: close, from `source` as connect_loopback.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = "", const std::string& source = "");

// A free TCP port on the loopback interface.
int free_port();

}  // namespace lw::test
