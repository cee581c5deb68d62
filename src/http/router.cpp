/*
 * Finds the route for a method and path and runs its chain. Adding a route splits its pattern into
 * segments, ranks it and, if it is fully static, indexes it by path; matching tries that index,
 * then scans for the smallest rank, then retries with the trailing slash toggled to choose between
 * redirect and 404. Serving acts on that result. A route copies the middleware present when it is
 * added, so use() must come before the routes it should cover. A Match points into routes_, so no
 * route may be added while one is held.
 */
#include "http/router.hpp"

#include <algorithm>
#include <optional>

#include "http/request_id.hpp"

namespace lw::http {

namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty
    // segment. That last empty segment is what makes a trailing slash count in matching.
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        // Without a further slash the count is far past the end, and substr cuts it to what is
        // left.
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// The request path's segments one by one, as split_path would give them, without copies.
class Segments {
  public:
    // The path must not be empty, or substr throws; Router::match checks this before any search.
    explicit Segments(std::string_view path) : rest_(path.substr(1)) {}
    bool more() const { return more_; }
    // The text from the current segment to the end of the path.
    std::string_view rest() const { return rest_; }
    std::string_view next() {
        auto slash = rest_.find('/');
        std::string_view segment = rest_.substr(0, slash);
        if (slash == std::string_view::npos) {
            // An empty rest_ cannot serve as the end mark: after "a" of "/a/" it is empty too, yet
            // one empty segment is still to come.
            more_ = false;
            rest_ = {};
        } else {
            rest_.remove_prefix(slash + 1);
        }
        return segment;
    }

  private:
    std::string_view rest_;
    bool more_ = true;
};

// Whether `route` matches `path` (which starts with '/'); fills `params` when given.
bool route_matches(const Route& route, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) {
    Segments request(path);
    for (const std::string& seg : route.segments) {
        if (!seg.empty() && seg.front() == '*') {
            if (!request.more()) return false;
            // Appended, not `"/" + std::string(...)`: g++ 12 at -O2 warns falsely on that form.
            if (params)
                params->emplace_back(seg.substr(1), std::string("/").append(request.rest()));
            return true;
        }
        if (!request.more()) return false;
        std::string_view part = request.next();
        if (!seg.empty() && seg.front() == ':') {
            // A parameter needs text, so "/users/" does not match "/users/:id" and can still be
            // redirected to "/users".
            if (part.empty()) return false;
            if (params) params->emplace_back(seg.substr(1), part);
        } else if (seg != part) {
            return false;
        }
    }
    return !request.more();
}

// Per pattern segment up to a wildcard: 0 static, 1 parameter, 2 wildcard. Among matching
// routes the smallest rank wins; it depends on the pattern alone.
std::vector<int> pattern_rank(const std::vector<std::string>& segments) {
    std::vector<int> rank;
    for (const std::string& seg : segments) {
        bool wildcard = !seg.empty() && seg.front() == '*';
        rank.push_back(wildcard ? 2 : !seg.empty() && seg.front() == ':' ? 1 : 0);
        if (wildcard) break;
    }
    return rank;
}

}  // namespace

namespace {

std::string toggle_trailing_slash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    return std::string(path) + "/";
}

// The same toggle on the still-escaped path. A trailing slash may have arrived escaped as
// %2F; it is then the slash the match dropped, so it is the one to drop.
std::string toggle_raw_trailing_slash(std::string_view raw_path) {
    // "/a%2F" becomes "/a". The length check keeps a bare "%2F" from turning into an empty path.
    if (raw_path.size() > 3 && iequals(raw_path.substr(raw_path.size() - 3), "%2F")) {
        return std::string(raw_path.substr(0, raw_path.size() - 3));
    }
    return toggle_trailing_slash(raw_path);
}

void not_found(Context& ctx) {
    ctx.response.text(404, "text/plain", "404 page not found");
}

}  // namespace

void Router::use(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
}

void Router::add(std::string method, std::string pattern, std::vector<Handler> handlers,
                 std::string name, bool blocking) {
    add(std::move(method), std::move(pattern), std::move(handlers),
        RouteOptions{.name = std::move(name), .work = blocking ? Work::kDatabase : Work::kInline});
}

void Router::add(std::string method, std::string pattern, std::vector<Handler> handlers,
                 RouteOptions options) {
    Route route;
    route.work = options.work;
    route.takes_file = options.takes_file;
    route.head_check = std::move(options.head_check);
    route.method = std::move(method);
    route.segments = split_path(pattern);
    route.rank = pattern_rank(route.segments);
    // The index stores the position the route is about to take in routes_, not a pointer, since
    // the vector may move its elements as it grows.
    if (std::all_of(route.rank.begin(), route.rank.end(), [](int r) { return r == 0; })) {
        // The first of two equal patterns wins, as in the scan below.
        static_routes_[route.method].emplace(pattern, routes_.size());
    }
    // Moved only now, because the segments and the static index above are made from it.
    route.pattern = std::move(pattern);
    route.name = std::move(options.name);
    route.middleware = middleware_;
    route.awaiting = std::move(options.awaiting);
    // Keeps this list parallel to the handlers: missing places become empty functions, which the
    // loop fills where the handler itself is an AwaitingStep. A form given in the options is left
    // as it is.
    route.awaiting.resize(handlers.size());
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        if (const auto* step = handlers[i].target<AwaitingStep>(); step && !route.awaiting[i])
            route.awaiting[i] = step->awaiting;
    }
    route.handlers = std::move(handlers);
    routes_.push_back(std::move(route));
}

const Route* Router::find(std::string_view method, std::string_view path) const {
    // The transparent hash and comparison let both maps be searched by string_view without
    // building a string.
    if (auto by_method = static_routes_.find(method); by_method != static_routes_.end()) {
        auto hit = by_method->second.find(path);
        if (hit != by_method->second.end()) return &routes_[hit->second];
    }
    const Route* best = nullptr;
    for (const Route& route : routes_) {
        if (route.method != method || !route_matches(route, path, nullptr)) continue;
        // Strictly smaller, so the earlier route wins a tie: "/:a" and "/:b" both rank {1}.
        if (!best || route.rank < best->rank) best = &route;
    }
    return best;
}

const Route* Router::find_answering(std::string_view method, std::string_view path) const {
    const Route* route = find(method, path);
    // HEAD is answered as GET would be, without the body (the writer leaves it out).
    if (!route && method == "HEAD") route = find("GET", path);
    return route;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    if (path.empty() || path.front() != '/') return {};
    if (const Route* route = find_answering(method, path)) {
        Match found{Match::kFound, route, {}};
        // The search collected no parameters; they are gathered once, for the winner, which is
        // known to match.
        route_matches(*route, path, &found.params);
        return found;
    }
    // The redirect is given only if the toggled path has a route for this method, so it does not
    // lead to a 404.
    if (find_answering(method, toggle_trailing_slash(path)))
        return Match{Match::kRedirect, nullptr, {}};
    return {};
}

Awaitable<void> Router::answer_instead(Request& request, Response& response,
                                       const Handler& handler) const {
    // The context and this coroutine work on the caller's objects, so request, response and
    // handler must live until it finishes.
    Context ctx(request, response);
    co_await ctx.run(middleware_, {&handler, 1}, {}, nullptr);
}

void Router::dispatch(Request& request, Response& response) const {
    dispatch(request, response, match(request.method, request.path));
}

void Router::dispatch(Request& request, Response& response, Match m) const {
    run_blocking(serve(request, response, std::move(m)));
}

Awaitable<void> Router::serve(Request& request, Response& response, Match m,
                              const Pools* pools) const {
    // Built from the escaped path, so escapes in the other segments reach the client unchanged.
    if (m.kind == Match::kRedirect) {
        // Answered before any middleware, as a plain redirect.
        std::string location = toggle_raw_trailing_slash(request.raw_path);
        if (!request.raw_query.empty()) location += "?" + request.raw_query;
        bool get = request.method == "GET" || request.method == "HEAD";
        // Clients may turn a POST into a GET on 301; 307 makes them repeat the method and body.
        response.status = get ? 301 : 307;
        response.set_header("Location", location);
        // The request_id middleware does not run for a redirect, so the id is chosen here by the
        // same rule.
        request.id = choose_request_id(request.header("X-Request-Id").value_or(""));
        response.set_header("X-Request-Id", request.id);
        if (get) {
            response.set_header("Content-Type", "text/html; charset=utf-8");
            // The location holds text the client sent; unescaped, a quote in it would end the href
            // attribute.
            response.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
        }
        co_return;
    }
    Context ctx(request, response);
    if (m.kind == Match::kFound) {
        ctx.params = std::move(m.params);
        // Null without pools, and also when the lookup gives no pool for this kind of work, as the
        // server's does for kInline.
        const Offload* offload = pools ? (*pools)(m.route->work) : nullptr;
        co_await ctx.run(m.route->middleware, m.route->handlers, m.route->awaiting, offload, pools);
    } else {
        static const Handler answer_not_found = not_found;
        // Uses the router's current list, so a 404 also passes middleware added after the last
        // route.
        co_await ctx.run(middleware_, {&answer_not_found, 1}, {}, nullptr);
    }
}

}  // namespace lw::http
