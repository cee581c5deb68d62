// The router over the service's own route table. Input: a method, a '\n', then a target.
#include "http/router.hpp"
#include "app/routes.hpp"
#include "support.hpp"

namespace {

using namespace lw;
using fuzz::expect;
using Match = http::Router::Match;

// The route table is built once, on the first call, and every later run shares it, read-only. Each
// run matches one method and path against it, and the kind of match picks the check: a found path
// is rebuilt from its pattern, a redirect is dispatched and its Location matched again, and a miss
// is retried with its trailing slash toggled.
const http::Router& service_router() {
    static const http::Router router = [] {
        http::Router r;
        config::Settings settings;
        settings.path_public = "public";
        app::register_routes(r, settings);
        return r;
    }();
    return router;
}

// Turns /a into /a/ and back. The size test keeps the root from becoming an empty path, so / gives
// // instead.
std::string toggle_trailing_slash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    return std::string(path) + "/";
}

// A found route's pattern, with its parameters put back, is the path that was asked for.
void check_found(const Match& match, std::string_view method, std::string_view path) {
    const http::Route& route = *match.route;
    // HEAD is answered by the GET route where the path has no HEAD route of its own.
    expect(route.method == method || (method == "HEAD" && route.method == "GET"),
           "the route answers this method");
    std::string rebuilt;
    std::size_t param = 0;
    for (const std::string& segment : route.segments) {
        // An empty segment counts as literal and adds a bare slash: the segments a and "" rebuild
        // /a/.
        bool named = !segment.empty() && (segment.front() == ':' || segment.front() == '*');
        if (!named) {
            rebuilt += "/" + segment;
            continue;
        }
        expect(param < match.params.size(), "every named segment has a parameter");
        const auto& [name, value] = match.params[param++];
        expect(name == segment.substr(1), "parameters come in pattern order");
        expect(!value.empty(), "a parameter is never empty");
        if (segment.front() == ':') {
            expect(value.find('/') == std::string::npos, "a parameter is one segment");
            rebuilt += "/" + value;
        } else {
            // The value carries its own slash, so it is appended without another: segment a
            // followed by a wildcard holding /b/c rebuilds /a/b/c.
            expect(value.front() == '/', "a wildcard starts with a slash");
            rebuilt += value;
        }
    }
    expect(param == match.params.size(), "no parameter without a named segment");
    expect(rebuilt == path, "the pattern with its parameters is the path");
}

// A redirect leads, once its Location is decoded, to a route for the same method.
void check_redirect(const http::Router& router, http::Request& request, const Match& match) {
    expect(router.match(request.method, toggle_trailing_slash(request.path)).kind == Match::kFound,
           "the toggled path is found");
    http::Response response;
    router.dispatch(request, response, match);
    // Clients may turn another method into GET when they follow a 301, while a 307 makes them
    // repeat the method and body.
    const bool reads = request.method == "GET" || request.method == "HEAD";
    expect(response.status == (reads ? 301 : 307), "redirect status");
    std::string location(response.header("Location").value_or(""));
    if (request.raw_path.starts_with('/')) {
        expect(location.starts_with('/'), "a redirect stays on this host");
    }
    http::Request next;
    expect(next.set_target(location), "the Location is a valid target");
    expect(next.raw_query == request.raw_query, "the redirect keeps the query");
    // Requiring kFound, not another redirect, means one hop is enough and redirects cannot loop.
    expect(router.match(request.method, next.path).kind == Match::kFound,
           "the redirect's Location is found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const http::Router& router = service_router();
    auto [method, target] = fuzz::split_line(fuzz::as_text(data, size));
    http::Request request;
    request.method = method;
    // Only targets that set_target accepts reach the router; the rest end the run without a check.
    if (!request.set_target(std::string(target))) return 0;
    Match match = router.match(request.method, request.path);
    switch (match.kind) {
        case Match::kFound:
            check_found(match, request.method, request.path);
            break;
        case Match::kRedirect:
            check_redirect(router, request, match);
            break;
        case Match::kNotFound:
            // The converse of the first check in check_redirect: a miss is right only if toggling
            // the slash would not have found a route.
            expect(router.match(method, toggle_trailing_slash(request.path)).kind != Match::kFound,
                   "a path whose toggled form is found is redirected");
            break;
    }
    return 0;
}
