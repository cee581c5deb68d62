// The JSON log lines and the request id: one parseable object a line whatever the values hold,
// credentials masked, the id kept only when it is a plain token and restored after a request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "http/middleware.hpp"
#include "http/request_id.hpp"
#include "log/lines.hpp"

using namespace lw;
using namespace std::chrono_literals;

namespace {

// Exactly three decimals and a literal Z, so a local offset or a coarser time does not match.
const std::regex kUtcTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// Checks that the text is a single line holding one JSON object, and returns it parsed for the
// field checks.
nlohmann::json one_object_line(const std::string& line) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // With exceptions turned off, a bad line gives a discarded value that is not an object, so the
    // next check reports the line instead of the test ending in a throw.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << line;
    return parsed;
}

// Restores the text format after a test that switched to JSON.
struct JsonFormat {
    // The destructor also runs when a failed ASSERT returns early, so later tests that expect text
    // still get it.
    JsonFormat() { log::set_format(log::Format::json); }
    ~JsonFormat() { log::set_format(log::Format::text); }
};

}  // namespace

// The limit is inclusive: 128 characters pass and 129 do not. The NUL case gives its length
// explicitly, since the literal would otherwise end at the NUL.
TEST(RequestId, OnlyPlainTokensUpTo128CharactersAreKept) {
    struct Case {
        std::string id;
        bool kept;
    } cases[] = {
        {"abc", true},
        {"A-Z.a_z-0.9", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"has space", false},
        {"semi;colon", false},
        {"line\nbreak", false},
        {"quote\"", false},
        {"caf\xc3\xa9", false},  // letters outside ASCII
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::is_acceptable_request_id(c.id), c.kept) << c.id;
}

TEST(RequestId, NewIdsAreAcceptableAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = http::new_request_id();
        EXPECT_TRUE(http::is_acceptable_request_id(id)) << id;
        // insert reports false for an id already in the set, which is how a repeat among the 1000
        // is caught.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

// Scopes nest: each one puts back the id it found, so the inner scope's end brings back "outer"
// and the outer scope's end brings back the empty id.
TEST(RequestId, TheScopeMarksTheThreadAndRestoresWhatWasThere) {
    EXPECT_EQ(log::current_request_id(), "");
    {
        log::RequestScope outer("outer");
        EXPECT_EQ(log::current_request_id(), "outer");
        {
            log::RequestScope inner("inner");
            EXPECT_EQ(log::current_request_id(), "inner");
        }
        EXPECT_EQ(log::current_request_id(), "outer");
    }
    EXPECT_EQ(log::current_request_id(), "");
}

// The level follows the status: 503 is logged as error, while 401 is still info. The byte count is
// the body's length, 11 for {"data":[]}, or the file's size when a file is sent, as with the 4096
// of the 206 answer. Escapes such as %22 and %0A stay encoded in the target.
TEST(JsonLog, RequestLineHasEveryFieldWithCredentialsMasked) {
    struct Case {
        std::string target;
        int status;
        std::string body, file;
        std::uint64_t file_size;
        std::string expected_target, level;
        std::uint64_t bytes;
    } cases[] = {
        {"/api/v1/roles/?page=2", 200, "{\"data\":[]}", "", 0, "/api/v1/roles/?page=2", "info", 11},
        {"/api/v1/x?token=abc&password=p", 401, "", "", 0, "/api/v1/x?token=***&password=***",
         "info", 0},
        {"/a%22b?q=%0A", 503, "x", "", 0, "/a%22b?q=%0A", "error", 1},
        {"/public/f.png", 206, "", "/tmp/f.png", 4096, "/public/f.png", "info", 4096},
    };
    for (const auto& c : cases) {
        http::Request req;
        http::Response res;
        req.method = "GET";
        req.remote_address = "10.0.0.7";
        req.id = "client.id-1";
        ASSERT_TRUE(req.set_target(c.target));
        res.status = c.status;
        res.body = c.body;
        res.file_path = c.file;
        res.file_size = c.file_size;
        http::Context ctx(req, res);
        std::string line;
        // 1500 microseconds must appear as 1.5, so the duration keeps fractions of a millisecond.
        http::append_json_log_line(line, ctx, 1500us);
        auto object = one_object_line(line);
        // value() falls back to its second argument when a field is absent, so a missing time
        // shows up as a failed match.
        EXPECT_TRUE(std::regex_match(object.value("time", ""), kUtcTime)) << line;
        EXPECT_EQ(object.value("level", ""), c.level) << line;
        EXPECT_EQ(object.value("method", ""), "GET");
        EXPECT_EQ(object.value("target", ""), c.expected_target);
        EXPECT_EQ(object.value("status", 0), c.status);
        EXPECT_DOUBLE_EQ(object.value("duration_ms", 0.0), 1.5);
        EXPECT_EQ(object.value("bytes", std::uint64_t{0}), c.bytes);
        EXPECT_EQ(object.value("client", ""), "10.0.0.7");
        EXPECT_EQ(object.value("request_id", ""), "client.id-1");
    }
}

TEST(JsonLog, ErrorLinesFollowTheFormatAndCarryTheRequestId) {
    // The quotes, line break, tab and control byte all have to be escaped for the line to stay one
    // object, and must read back unchanged.
    const std::string message = "failed: \"quoted\"\nsecond line\t\x01";
    // In text format the first argument is returned as it is and the message is ignored; in JSON
    // the roles are reversed. This check must run before JsonFormat is created.
    EXPECT_EQ(log::error_line("[Recovery] text as ever", message), "[Recovery] text as ever");

    JsonFormat json;
    auto outside = one_object_line(log::error_line("unused", message));
    EXPECT_EQ(outside.value("level", ""), "error");
    EXPECT_EQ(outside.value("message", ""), message);
    EXPECT_FALSE(outside.contains("request_id"));

    // Opened after the first JSON line on purpose: that one has to show that the field is left out
    // when no request is being served.
    log::RequestScope serving("r-42");
    auto inside = one_object_line(log::error_line("unused", message));
    EXPECT_EQ(inside.value("request_id", ""), "r-42");
}
