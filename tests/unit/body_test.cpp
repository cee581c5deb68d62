/*
 * Checks the readers that turn raw request bytes into fields, files and JSON, and the lookup of
 * content types for template files. The multipart tests assemble bodies by hand from part() and a
 * closing delimiter, then compare what parse_multipart returns with the exact bytes put in. The
 * other tests cover header parameters, the merging of form body and query, and the query pairs
 * that are dropped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/static_routes.hpp"
#include "http/body.hpp"

using namespace lw::http;

namespace {

// The boundary here has to match the one written out in part() and in the literal bodies below.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part with its opening delimiter line and the CRLF that the next delimiter needs
// before it, but no closing delimiter. `extra` holds further header lines, each ending in CRLF;
// when it is empty, the blank line follows the disposition directly.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" +
           content + "\r\n";
}

}  // namespace

TEST(Multipart, FieldsAndFilesWithSizes) {
    // The length is given because the first byte is NUL, which would otherwise end the literal at
    // once. The content also holds a line break and the start of a delimiter, "--X", which must
    // come back unchanged.
    std::string binary("\x00\x01\r\n--X\xff", 8);
    std::string body =
        "preamble\r\n" + part("name=\"nama\"", "Deluxe") +
        part("name=\"gambar\"; filename=\"a b.png\"", binary, "Content-Type: image/png\r\n") +
        part("name=\"empty\"; filename=\"e.txt\"", "") + "--XyZ--\r\n";
    auto form = parse_multipart(kType, body);
    ASSERT_TRUE(form.ok()) << form.error();
    EXPECT_EQ(form->values.get("nama"), "Deluxe");
    auto file = form->file("gambar");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ((*file)->filename, "a b.png");
    EXPECT_EQ((*file)->content_type, "image/png");
    EXPECT_EQ((*file)->size(), 8u);
    EXPECT_EQ((*file)->content, binary);
    // A part with a filename counts as a file even when its content is empty.
    EXPECT_EQ((*form->file("empty"))->size(), 0u);
    EXPECT_EQ(form->file("missing").error(), "http: no such file");
}

// The first three cases fail on the header alone; the others have a usable boundary but a body
// that never closes.
TEST(Multipart, Errors) {
    struct Case {
        std::string content_type, body, error;
    } cases[] = {
        {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
        {"", "", "request Content-Type isn't multipart/form-data"},
        {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
        {kType, part("name=\"a\"", "1"), "multipart: body ends before the closing boundary"},
        {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
         "multipart: body ends before the closing boundary"},
        {kType, "", "multipart: body ends before the closing boundary"},
        // A close delimiter run on by other bytes closes nothing.
        {kType, part("name=\"a\"", "1") + "--XyZ--x",
         "multipart: body ends before the closing boundary"},
    };
    for (const auto& c : cases) {
        auto form = parse_multipart(c.content_type, c.body);
        ASSERT_FALSE(form.ok()) << c.content_type;
        EXPECT_EQ(form.error(), c.error) << c.content_type;
    }
}

// The boundary ends a part only as a whole delimiter line: CRLF "--XyZ", transport padding,
// then CRLF, or "--" for the last one. Followed by anything else it is content.
TEST(Multipart, ContentRunsToAWholeDelimiterLine) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto field = [](const std::string& name, const std::string& content) {
        return part("name=\"" + name + "\"", content);
    };
    auto file = [](const std::string& name, const std::string& content) {
        return part("name=\"" + name + "\"; filename=\"f.bin\"", content);
    };
    const std::string kClose = "--XyZ--\r\n";
    // Each lookalike differs from a delimiter in what follows the boundary. In "1\r\n--XyZ  x" the
    // two spaces could be padding, but an x stands where CRLF must come, so all of it is content.
    // In "1\r\n--XyZ-" the real delimiter starts right after the failed match, so the search must
    // not skip past it.
    struct Case {
        std::string name, body;
        Pairs values;  // fields as read, in order
        Pairs files;   // field and content of each file, in order
    } cases[] = {
        {"close lookalike in a field",
         field("a", "x\r\n--XyZ--x") + field("b", "2") + kClose,
         {{"a", "x\r\n--XyZ--x"}, {"b", "2"}},
         {}},
        {"boundary run on by other bytes",
         field("a", "1\r\n--XyZx\r\n--XyZW") + field("b", "2") + kClose,
         {{"a", "1\r\n--XyZx\r\n--XyZW"}, {"b", "2"}},
         {}},
        {"lookalikes in a file, fields after it",
         file("f", "\r\n--XyZ--tail\r\n--XyZ-\r\n--XyZ--\n") + field("b", "2") + file("g", "G") +
             kClose,
         {{"b", "2"}},
         {{"f", "\r\n--XyZ--tail\r\n--XyZ-\r\n--XyZ--\n"}, {"g", "G"}}},
        {"padding then other bytes",
         field("a", "1\r\n--XyZ  x\r\n--XyZ-- \tx") + field("b", "2") + kClose,
         {{"a", "1\r\n--XyZ  x\r\n--XyZ-- \tx"}, {"b", "2"}},
         {}},
        {"lookalike just before the delimiter",
         field("a", "1\r\n--XyZ-") + field("b", "2\r\n--XyZ--x") + kClose,
         {{"a", "1\r\n--XyZ-"}, {"b", "2\r\n--XyZ--x"}},
         {}},
        {"lookalike in the preamble",
         "--XyZx\r\n--XyZ--y\r\n" + field("a", "1") + kClose,
         {{"a", "1"}},
         {}},
        {"delimiter with transport padding",
         "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + field("b", "2") +
             kClose,
         {{"a", "1"}, {"b", "2"}},
         {}},
        {"close delimiter with transport padding",
         field("a", "1") + "--XyZ-- \t\r\n",
         {{"a", "1"}},
         {}},
        {"close delimiter ending the body", field("a", "1") + "--XyZ--", {{"a", "1"}}, {}},
        {"close delimiter, padding, end of body", field("a", "1") + "--XyZ--  ", {{"a", "1"}}, {}},
        {"epilogue after the close delimiter",
         field("a", "1") + kClose + "epilogue\r\n" + field("b", "2"),
         {{"a", "1"}},
         {}},
        // The sender's own close delimiter ends the body, whatever was meant to follow.
        {"close delimiter inside content",
         field("a", "1\r\n--XyZ--\r\nrest") + field("b", "2") + kClose,
         {{"a", "1"}},
         {}},
        {"a lookalike opening is preamble",
         "--XyZx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + kClose,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = parse_multipart(kType, c.body);
        if (!form.ok()) {
            // Records the failure and moves on, so the remaining cases still run; an ASSERT would
            // end the test here.
            ADD_FAILURE() << form.error();
            continue;
        }
        // Pairs are compared in order, so a field that is lost, split or moved shows up. Files are
        // gathered in the same shape below.
        EXPECT_EQ(form->values.pairs(), c.values);
        Pairs files;
        for (const auto& f : form->files) files.emplace_back(f.field, std::string(f.content));
        EXPECT_EQ(files, c.files);
    }
}

// A semicolon inside quotes does not end the parameter, and a backslash before a quote keeps that
// quote in the value: x\"y is read as x"y. An absent parameter gives no value.
TEST(Multipart, QuotedBoundaryAndParameters) {
    EXPECT_EQ(header_parameter("multipart/form-data; boundary=\"a;b\"", "boundary"), "a;b");
    EXPECT_EQ(header_parameter("form-data; name=\"x\\\"y\"; filename=f.txt", "filename"), "f.txt");
    EXPECT_EQ(header_parameter("form-data; name=\"x\\\"y\"", "name"), "x\"y");
    EXPECT_FALSE(header_parameter("form-data", "name"));
}

// Body fields come ahead of the query's, and get() returns the first value of a name, so the
// body's nama wins. Decoding follows the split into pairs: %26 becomes an ampersand inside ket
// without starting a new pair.
TEST(FormReader, BodyFieldsThenQuery) {
    Request req;
    ASSERT_TRUE(req.set_target("/x?nama=fromquery&page=2"));
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
    req.body = "nama=from+body&ket=a%26b";
    Values v = read_form(req);
    EXPECT_EQ(v.get("nama"), "from body");
    EXPECT_EQ(v.get("ket"), "a&b");
    EXPECT_EQ(v.get("page"), "2");

    req.headers.clear();  // no content type: the body is not a form
    // The query is still read when the body is ignored.
    EXPECT_EQ(read_form(req).get("nama"), "fromquery");
    EXPECT_FALSE(read_form(req).has("ket"));
}

// An empty body has its own exact message, "EOF", while for truncated JSON only the failure is
// checked.
TEST(JsonReader, EmptyBodyIsEof) {
    Request req;
    EXPECT_EQ(read_json(req).error(), "EOF");
    req.body = "{\"a\":";
    EXPECT_FALSE(read_json(req).ok());
    req.body = R"({"nama":"x"})";
    ASSERT_TRUE(read_json(req).ok());
}

// A pair with a bad escape (%zz) or a semicolon in it is dropped whole, and the pairs around it
// survive. The empty pair between the two ampersands is skipped, and a bare "d" counts as present.
// For the repeated key, get() gives the first value and last() the final one.
TEST(Query, ParsingSkipsBadPairs) {
    Values v = parse_query("a=1&b=%zz&c=x+y&a=2&semi=1;2&&d");
    EXPECT_EQ(v.get("a"), "1");
    EXPECT_EQ(v.last("a"), "2");
    EXPECT_FALSE(v.has("b"));
    EXPECT_FALSE(v.has("semi"));
    EXPECT_EQ(v.get("c"), "x y");
    EXPECT_TRUE(v.has("d"));
}

// Only the last extension counts, so a.tar.gz is looked up as gz. An unknown or missing extension
// falls back to text/plain, and so does JS in capitals.
TEST(TemplateFiles, ContentTypeByCaseSensitiveExtension) {
    struct Case {
        std::string path, type;
    } cases[] = {
        {"/app.js", "application/javascript"},
        {"/app.JS", "text/plain"},
        {"/s.css", "text/css"},
        {"/i.php", "text/php"},
        {"/d/index.html", "text/html"},
        {"/x.v1/readme", "text/plain"},
        {"/noext", "text/plain"},
        {"/a.tar.gz", "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(lw::app::template_content_type(c.path), c.type) << c.path;
}
