// GET /docs: the viewer page rendered by headless Chromium from the service binary, the
// viewer's files by their fixed list of names, and DOCS_ENABLED=false.
#include <gtest/gtest.h>

#include <filesystem>

#include "headless_chromium.hpp"
#include "http/context.hpp"
#include "ops/docs_page.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_folder.hpp"

using namespace lw::test;

namespace {

// Each test gets a service of its own: SetUp starts one with default settings, and start records
// its port for get. A test needing other settings drops that service and calls start again.
class DocsPage : public ::testing::Test {
  protected:
    // A failed assertion inside start counts as a fatal failure of SetUp, so GoogleTest skips the
    // test body and port_ is not used unset.
    void SetUp() override { start({}); }
    void start(Env extra) {
        service_ = started_service(std::move(extra));
        ASSERT_NE(service_, nullptr);
        port_ = service_->port();
    }
    HttpReply get(const std::string& target) { return request(port_, "GET", target); }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

// The operation blocks exist only once the viewer's script has run and read the API document, so
// finding their ids in the dumped DOM checks the page, the viewer's files and the document
// together.
TEST_F(DocsPage, RendersTheOperationsInHeadlessChromium) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on the PATH: run scripts/install-deps";
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/docs";
    // A generous limit that only proves the browser did not hang.
    DumpedPage page =
        dump_dom(chromium, url, service_->dir() + "/browser", std::chrono::seconds(60));
    ASSERT_TRUE(page.finished) << "chromium still running after 60 s\n" << page.log;
    ASSERT_EQ(page.exit_status, 0) << page.log;
    EXPECT_NE(page.dom.find("<title>Lodgeway API</title>"), std::string::npos) << page.dom;
    // The viewer writes one block per operation, its id made of the tag and operationId.
    for (const char* operation :
         {"operations-roles-GetAllRoles", "operations-roles-DeleteRoles",
          "operations-rooms-GetRoomById", "operations-operations-Healthz"}) {
        // In "operations-operations-Healthz" the first word is the viewer's prefix and the second
        // is the tag. The DOM in the message is cut to 4000 characters to keep a failure readable.
        EXPECT_NE(page.dom.find(operation), std::string::npos) << operation << " not rendered\n"
                                                               << page.dom.substr(0, 4000) << "\n"
                                                               << page.log;
    }
}

TEST_F(DocsPage, ServesThePageAndOnlyTheListedViewerFiles) {
    struct Case {
        std::string target;
        int status;
        std::string content_type;  // checked when status is 200
    };
    // The rows that expect 404 cover names off the list, a different case, an extra segment and
    // encoded dots and slashes. For example, "..%2Fdocs-assets%2Fswagger-ui.css" decodes to
    // "../docs-assets/swagger-ui.css", which ends in a listed name but must still not match.
    const Case cases[] = {
        {"/docs", 200, "text/html; charset=utf-8"},
        {"/docs/swagger-ui-bundle.js", 200, "text/javascript; charset=utf-8"},
        {"/docs/swagger-ui.css", 200, "text/css; charset=utf-8"},
        {"/docs/favicon-32x32.png", 200, "image/png"},
        {"/docs/", 301, ""},               // the usual trailing-slash redirect
        {"/docs/index.html", 404, ""},     // in the package, not on the list
        {"/docs/swagger-ui.js", 404, ""},  // likewise
        {"/docs/..%2Fdocs-assets%2Fswagger-ui.css", 404, ""},
        {"/docs/%2E%2E", 404, ""},
        {"/docs/swagger-ui.css/x", 404, ""},
        {"/docs/SWAGGER-UI.CSS", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
        if (c.status != 200) continue;
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_FALSE(reply.body.empty());
    }
    // Everything the page loads comes from the service: no absolute address in it.
    auto page = get("/docs").body;
    EXPECT_EQ(page.find("//"), std::string::npos) << page;
    // The relative address resolves against /docs by replacing the last segment, giving
    // /openapi.json. Under /docs/ it would become /docs/openapi.json instead.
    EXPECT_NE(page.find(R"(url: "openapi.json")"), std::string::npos) << page;
}

// The viewer's files: gzip when accepted, kept by caches for a day, 304 while the ETag stands.
TEST_F(DocsPage, ViewerFilesAreCompressedAndCached) {
    // The uncompressed answer is the yardstick for the cases below: its size, bytes and ETag are
    // compared with each reply.
    const auto plain = get("/docs/swagger-ui-bundle.js");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("content-encoding"), "");
    // Gzip is chosen whenever the client accepts it, even at a lower weight than br, and "*"
    // accepts it too. A weight of 0 is a refusal.
    struct Case {
        std::string accept_encoding;
        bool gzip;
    } cases[] = {{"gzip, deflate, br", true},
                 {"br;q=1, gzip;q=0.5", true},
                 {"gzip;q=0", false},
                 {"identity", false},
                 {"*", true},
                 {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept_encoding);
        std::map<std::string, std::string> headers;
        // The empty case leaves the header out altogether instead of sending it without a value.
        if (!c.accept_encoding.empty()) headers["Accept-Encoding"] = c.accept_encoding;
        auto reply = request(port_, "GET", "/docs/swagger-ui-bundle.js", headers);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("cache-control"), "public, max-age=86400");
        // Vary is required on uncompressed replies as well, so that a shared cache does not hand
        // one client's encoding to another.
        EXPECT_NE(reply.header("vary").find("Accept-Encoding"), std::string::npos);
        EXPECT_EQ(reply.header("content-encoding"), c.gzip ? "gzip" : "");
        if (c.gzip) {
            EXPECT_LT(reply.body.size(), plain.body.size() / 2);
            // A gzip stream starts with these two bytes, so the body is really compressed and not
            // just labelled so.
            EXPECT_EQ(reply.body.substr(0, 2), "\x1f\x8b");
            // The two encodings are different bytes and need different ETags, or a cache could
            // confirm one while holding the other.
            EXPECT_NE(reply.header("etag"), plain.header("etag"));
        } else {
            EXPECT_EQ(reply.body, plain.body);
        }
        const std::string etag = reply.header("etag");
        ASSERT_FALSE(etag.empty());
        // The matching tag stands second in the list, so the service must look past the first.
        // Accept-Encoding stays in the headers, so the same encoding's tag is compared.
        headers["If-None-Match"] = "\"other\", " + etag;
        auto again = request(port_, "GET", "/docs/swagger-ui-bundle.js", headers);
        EXPECT_EQ(again.status, 304);
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(again.header("etag"), etag);
    }
}

TEST_F(DocsPage, SwitchedOffAnswersLikeTheDocumentSwitchedOff) {
    // SetUp has already started a service with the default settings; it is released first, and
    // start then replaces port_, so get reaches the new one.
    service_.reset();
    start({{"DOCS_ENABLED", "false"}});
    // The document's own 404 serves as the model: the loop compares status, content type and body
    // with it, so its wording can change as long as all of them change together.
    auto document = get("/openapi.json");
    EXPECT_EQ(document.status, 404);
    for (const char* target : {"/docs", "/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css"}) {
        SCOPED_TRACE(target);
        auto reply = get(target);
        EXPECT_EQ(reply.status, document.status);
        EXPECT_EQ(reply.header("content-type"), document.header("content-type"));
        EXPECT_EQ(reply.body, document.body);
    }
}

// Without the viewer's files beside the binary the page says what is missing.
TEST(DocsViewerMissing, PageAnswers503AndFilesAnswer404) {
    const std::string empty = lw::test::make_temp_subfolder("docs-").string();
    std::filesystem::create_directories(empty);
    struct Case {
        lw::http::Handler handler;
        std::string asset;
        int status;
        std::string body_part;
    };
    // The second row asks for a listed name, so its 404 comes from the file being absent and not
    // from the list.
    const Case cases[] = {
        {lw::ops::serve_docs_page(empty), "", 503, "docs-assets/swagger-ui.css"},
        {lw::ops::serve_docs_asset(empty), "swagger-ui.css", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        lw::http::Request request;
        lw::http::Response response;
        lw::http::Context ctx(request, response);
        // The handlers are called directly, with no router to fill in the path parameter, so it is
        // set by hand for the asset row.
        if (!c.asset.empty()) ctx.params = {{"asset", c.asset}};
        c.handler(ctx);
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(c.body_part), std::string::npos) << response.body;
        // The page may name the missing file as "docs-assets/swagger-ui.css", but not where the
        // folder lies on the server.
        EXPECT_EQ(response.body.find(empty), std::string::npos) << "the folder's path leaks";
    }
    std::filesystem::remove_all(empty);
}

}  // namespace
