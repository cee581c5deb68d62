#pragma once
// Path routing: static segments, ":name" segments and a trailing "*name" wildcard.
// A missing or extra trailing slash is redirected; anything else unmatched is 404.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/context.hpp"

namespace lw::http {

// A request the route will refuse on its head alone (no valid token): its body is never read.
using HeadCheck = std::function<bool(const Request&)>;

struct RouteOptions {
    std::string name;  // for the start-up listing
    Work work = Work::kDatabase;
    bool takes_file = false;  // accepts multipart bodies up to the server's file limit
    HeadCheck head_check = {};
    // Awaiting forms of the handlers, by position, where a handler hides its own (a handler
    // that is an AwaitingStep is found without this).
    std::vector<Middleware> awaiting = {};
};

struct Route {
    std::string method;
    std::string pattern;
    std::string name;                    // for the start-up listing
    std::vector<Middleware> middleware;  // the router's, as they were when it was added
    std::vector<Handler> handlers;       // guards + handler
    std::vector<Middleware> awaiting;    // their awaiting forms, where they have one
    Work work = Work::kDatabase;
    bool takes_file = false;
    HeadCheck head_check;

    std::vector<std::string> segments;
    std::vector<int> rank;  // orders the routes that match one path: the smallest wins
};

class Router {
  public:
    // Middleware that runs for every request that is not redirected, matched or not.
    void use(Middleware middleware);
    // Registers `handlers` (guards first, handler last) for method and pattern.
    void add(std::string method, std::string pattern, std::vector<Handler> handlers,
             RouteOptions options);
    // The same with only a name; `blocking` false runs it on the I/O thread.
    void add(std::string method, std::string pattern, std::vector<Handler> handlers,
             std::string name = "", bool blocking = true);

    struct Match {
        enum Kind { kFound, kRedirect, kNotFound } kind = kNotFound;
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
    };
    Match match(std::string_view method, std::string_view path) const;

    // Runs the matched chain, filling `response`; the route's steps go to the pool `pools`
    // gives for its kind of work, when it is given (see Context::next).
    Awaitable<void> serve(Request& request, Response& response, Match match,
                          const Pools* pools = nullptr) const;
    // The same to its end on this thread: routes the request and runs its chain.
    void dispatch(Request& request, Response& response) const;
    void dispatch(Request& request, Response& response, Match match) const;

    // Where answering this match runs: redirects and 404s never wait.
    static Work work(const Match& match) {
        return match.kind == Match::kFound ? match.route->work : Work::kInline;
    }

    // Runs the middleware and then `handler` instead of a route: an answer the server gives
    // before the route runs (busy), logged and headed like every other.
    Awaitable<void> answer_instead(Request& request, Response& response,
                                   const Handler& handler) const;

    const std::vector<Route>& routes() const { return routes_; }

  private:
    const Route* find(std::string_view method, std::string_view path) const;
    // The route for `method`, or for a HEAD the GET route.
    const Route* find_answering(std::string_view method, std::string_view path) const;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Patterns without parameters, by method and path: such a route beats every other
    // route that matches the same path, so a hit here ends the search.
    using StaticPaths = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
    std::unordered_map<std::string, StaticPaths, TextHash, std::equal_to<>> static_routes_;

    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
};

}  // namespace lw::http
