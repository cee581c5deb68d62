/*
 * Speaks HTTP/1.1 over plain blocking sockets, so tests control the exact bytes sent and see the
 * reply without a client library in between. request builds the text and exchange_raw carries it
 * over one connection: connect, send, read, close. read_reply collects bytes up to the blank line,
 * parses the head, then picks how to read the body from the status and headers. Bytes received
 * past the head are kept in one buffer that the body readers continue from. Failures show as -1,
 * false or status 0.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace lw::test {

int connect_loopback(int port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
        sockaddr_in from{};
        // The port stays zero, so the system picks one; only the address is fixed. This has to
        // happen before connect, which would otherwise choose the source address itself.
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A recv that waits 20 seconds without data fails, and the readers below treat that like a
    // closed connection, so a silent server cannot hang a test forever. It is set after connect
    // and does not limit that call.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE, which would end the test
        // process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Decodes a chunked body from `rest` and what follows on `fd`; false when the connection ends
// before the last (empty) chunk.
bool read_chunked(int fd, std::string& rest, std::string& body) {
    char buf[65536];
    // Grows rest to at least the given number of bytes. One recv may bring more than asked, and
    // the surplus stays in rest for the next chunk.
    auto need = [&](std::size_t bytes) {
        while (rest.size() < bytes) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            rest.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    while (true) {
        std::size_t line_end;
        while ((line_end = rest.find("\r\n")) == std::string::npos) {
            // Asking for one byte more than is held forces exactly one successful recv before the
            // line end is searched again.
            if (!need(rest.size() + 1)) return false;
        }
        // The size is hexadecimal, and stoul stops at the first other character, so an extension
        // after a semicolon is ignored.
        std::size_t size = std::stoul(rest.substr(0, line_end), nullptr, 16);
        // Size line, its CRLF, the data and the closing CRLF. For "5\r\nhello\r\n" line_end is 1,
        // so 1 + 2 + 5 + 2 = 10 bytes are needed, and the data starts at offset 3.
        if (!need(line_end + 2 + size + 2)) return false;
        body.append(rest, line_end + 2, size);
        rest.erase(0, line_end + 2 + size + 2);
        if (size == 0) return true;
    }
}

}  // namespace

HttpReply read_reply(int fd, bool head_request) {
    HttpReply reply;
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return reply;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, header_end);
    std::string rest = data.substr(header_end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 " is nine characters long, so the three digits of the code start at offset 9.
    reply.status = std::atoi(status_line.substr(9, 3).c_str());
    // A head with only a status line has no CRLF; pos then starts at the end and the header loop
    // is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace(name, value);
        pos = end + 2;
    }
    // These replies carry no body even if Content-Length is present, as it may be for HEAD.
    // Waiting for one would last until the close or the timeout.
    bool no_body = head_request || reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (no_body) return reply;
    if (reply.header("transfer-encoding") == "chunked") {
        reply.complete = read_chunked(fd, rest, reply.body);
    } else if (reply.has_header("content-length")) {
        std::size_t length = std::stoul(reply.header("content-length"));
        while (rest.size() < length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A connection that ends early leaves a shorter body while complete stays true, as
            // only the chunked path changes that flag.
            if (n <= 0) break;
            rest.append(buf, static_cast<std::size_t>(n));
        }
        reply.body = rest.substr(0, length);
    } else {
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            rest.append(buf, static_cast<std::size_t>(n));
        }
        reply.body = rest;
    }
    return reply;
}

HttpReply exchange_raw(int port, const std::string& raw, const std::string& source) {
    int fd = connect_loopback(port, source);
    if (fd < 0) return {};
    HttpReply reply;
    if (send_all(fd, raw)) reply = read_reply(fd, raw.starts_with("HEAD "));
    ::close(fd);
    return reply;
}

HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body,
                  const std::string& source) {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // POST and PUT announce a length even when the body is empty, giving "Content-Length: 0". The
    // header is added here, so callers should not pass their own.
    if (!body.empty() || method == "POST" || method == "PUT") {
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    return exchange_raw(port, raw, source);
}

// Binding to port 0 makes the system choose a free port, and getsockname reads it back. The port
// is released again on return, so another process may take it before the caller binds it.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace lw::test
