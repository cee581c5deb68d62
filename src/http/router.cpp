#include "http/router.hpp"

#include <optional>

namespace lw::http {

namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

struct Candidate {
    std::vector<int> rank;  // per segment: 0 static, 1 parameter, 2 wildcard
    std::vector<std::pair<std::string, std::string>> params;
};

std::optional<Candidate> try_route(const Route& route, const std::vector<std::string>& request) {
    Candidate c;
    const auto& pattern = route.segments;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string& seg = pattern[i];
        if (!seg.empty() && seg.front() == '*') {
            if (i >= request.size()) return std::nullopt;
            std::string rest;
            for (std::size_t k = i; k < request.size(); ++k) rest += "/" + request[k];
            c.rank.push_back(2);
            c.params.emplace_back(seg.substr(1), std::move(rest));
            return c;
        }
        if (i >= request.size()) return std::nullopt;
        if (!seg.empty() && seg.front() == ':') {
            if (request[i].empty()) return std::nullopt;
            c.rank.push_back(1);
            c.params.emplace_back(seg.substr(1), request[i]);
        } else if (seg == request[i]) {
            c.rank.push_back(0);
        } else {
            return std::nullopt;
        }
    }
    if (pattern.size() != request.size()) return std::nullopt;
    return c;
}

std::string toggle_trailing_slash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    return std::string(path) + "/";
}

// The same toggle on the still-escaped path. A trailing slash may have arrived escaped as
// %2F; it is then the slash the match dropped, so it is the one to drop.
std::string toggle_raw_trailing_slash(std::string_view raw_path) {
    if (raw_path.size() > 3 && iequals(raw_path.substr(raw_path.size() - 3), "%2F")) {
        return std::string(raw_path.substr(0, raw_path.size() - 3));
    }
    return toggle_trailing_slash(raw_path);
}

void not_found(Context& ctx) {
    ctx.response.text(404, "text/plain", "404 page not found");
}

}  // namespace

void Router::use(Handler middleware) {
    middleware_.push_back(std::move(middleware));
    not_found_chain_ = middleware_;
    not_found_chain_.push_back(not_found);
}

void Router::add(std::string method, std::string pattern, std::vector<Handler> handlers,
                 std::string name, bool blocking) {
    Route route;
    route.blocking = blocking;
    route.method = std::move(method);
    route.segments = split_path(pattern);
    route.pattern = std::move(pattern);
    route.name = std::move(name);
    route.chain = middleware_;
    route.chain.insert(route.chain.end(), handlers.begin(), handlers.end());
    routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    auto find = [&](std::string_view p) -> std::optional<Match> {
        auto segments = split_path(p);
        std::optional<Candidate> best;
        const Route* best_route = nullptr;
        for (const Route& route : routes_) {
            if (route.method != method) continue;
            auto c = try_route(route, segments);
            if (c && (!best || c->rank < best->rank)) {
                best = std::move(c);
                best_route = &route;
            }
        }
        if (!best) return std::nullopt;
        return Match{Match::kFound, best_route, std::move(best->params)};
    };
    if (path.empty() || path.front() != '/') return {};
    if (auto found = find(path)) return std::move(*found);
    if (find(toggle_trailing_slash(path))) return Match{Match::kRedirect, nullptr, {}};
    return {};
}

void Router::dispatch(Request& request, Response& response) const {
    dispatch(request, response, match(request.method, request.path));
}

void Router::dispatch(Request& request, Response& response, Match m) const {
    if (m.kind == Match::kRedirect) {
        // Answered before any middleware, as a plain redirect.
        std::string location = toggle_raw_trailing_slash(request.raw_path);
        if (!request.raw_query.empty()) location += "?" + request.raw_query;
        bool get = request.method == "GET";
        response.status = get ? 301 : 307;
        response.set_header("Location", location);
        if (get) {
            response.set_header("Content-Type", "text/html; charset=utf-8");
            response.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
        }
        return;
    }
    Context ctx(request, response);
    if (m.kind == Match::kFound) {
        ctx.params = std::move(m.params);
        ctx.run(m.route->chain);
    } else {
        if (not_found_chain_.empty()) {
            not_found(ctx);
        } else {
            ctx.run(not_found_chain_);
        }
    }
}

}  // namespace lw::http
