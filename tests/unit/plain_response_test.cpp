// The answer head written without Beast must be the bytes Beast's serializer writes.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>

#include "http/plain_response.hpp"

using lw::http::Header;
using lw::http::Response;
namespace bhttp = boost::beast::http;

namespace {

// What the server's Beast path writes for `response` (see Session::write).
std::string beast_bytes(const Response& response, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res;
    // Beast writes a version as major times ten plus minor: 10 is HTTP/1.0 and 11 is HTTP/1.1.
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    // set() replaces a field of the same name, so a repeated header would leave only its last
    // value.
    for (const auto& h : response.headers) res.set(h.name, h.value);
    // Must follow version(), because the default depends on it: HTTP/1.1 needs "Connection: close"
    // to end the connection, HTTP/1.0 needs "Connection: keep-alive" to hold it.
    res.keep_alive(keep_alive);
    res.body() = response.body;
    // Derives Content-Length from the body, so the body has to be in place first.
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

Response answer(int status, std::vector<Header> headers, std::string body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace

TEST(PlainResponse, HeadAndBodyAreWhatBeastWrites) {
    const std::string json = R"({"meta":{"code":200},"data":null})";
    const Response answers[] = {
        answer(200, {{"Content-Type", "application/json; charset=utf-8"}}, json),
        answer(200, {}, ""),
        answer(201, {{"Location", "/x"}, {"X-Empty", ""}}, "made"),
        answer(301, {{"Location", "/api/v1/"}, {"Content-Type", "text/html"}}, "<a>"),
        answer(400, {{"Content-Type", "text/plain"}}, "400 Bad Request"),
        answer(401, {{"WWW-Authenticate", "Bearer"}}, "no"),
        answer(404, {{"content-type", "text/plain"}}, "404 page not found"),
        answer(449, {{"X-Custom-Header", "  padded value\t"}}, "unknown reason"),
        answer(500, {{"A", " "}}, ""),
        answer(999, {}, "last three-digit status"),
        answer(200,
               {{"Access-Control-Allow-Origin", "http://localhost:3001"},
                {"Access-Control-Allow-Credentials", "true"},
                {"Content-Type", "application/json; charset=utf-8"}},
               std::string(100000, 'x')),
    };
    // The table holds no expected bytes; Beast's output is the reference. That way odd input such
    // as a padded header value, an unknown status or an empty field must come out just as Beast
    // treats it.
    for (const auto& r : answers) {
        for (unsigned version : {10u, 11u}) {
            for (bool keep_alive : {true, false}) {
                std::string head;
                ASSERT_TRUE(lw::http::append_plain_head(head, r, version, keep_alive)) << r.status;
                // The function appends only the head, so the body is joined here. A wrong
                // Content-Length would still show, as it is part of the head.
                EXPECT_EQ(head + r.body, beast_bytes(r, version, keep_alive))
                    << r.status << " HTTP/" << version << " keep-alive " << keep_alive;
            }
        }
    }
}

TEST(PlainResponse, AnswersBeastMustFrameAreLeftToIt) {
    Response file = answer(200, {}, "");
    // The file path alone causes the refusal: the same answer without it is accepted in the test
    // above.
    file.file_path = "/etc/hostname";
    const Response answers[] = {
        answer(204, {}, ""),
        answer(304, {}, ""),
        answer(101, {}, ""),
        answer(1000, {}, ""),
        answer(200, {{"Content-Length", "3"}}, "abc"),
        answer(200, {{"transfer-encoding", "chunked"}}, "abc"),
        answer(200, {{"Connection", "close"}}, "abc"),
        answer(200, {{"X-A", "1"}, {"x-a", "2"}}, "abc"),  // Beast keeps only the last
        answer(200, {{"X-Long", std::string(70000, 'v')}}, ""),
        file,
    };
    for (const auto& r : answers) {
        // Starting from text that is not empty shows that a refusal leaves the caller's buffer as
        // it was, with no half-written head to remove before the Beast path takes over.
        std::string head = "untouched";
        EXPECT_FALSE(lw::http::append_plain_head(head, r, 11, true)) << r.status;
        EXPECT_EQ(head, "untouched");
    }
    std::string head;
    // The same empty 200 answer is accepted for versions 10 and 11, so only the version is at
    // fault here.
    EXPECT_FALSE(lw::http::append_plain_head(head, answer(200, {}, ""), 9, true));
}
