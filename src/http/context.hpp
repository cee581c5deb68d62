#pragma once
// One request on its way through a chain of handlers (middleware first, the route's last).
#include <any>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace lw::http {

class Context;
using Handler = std::function<void(Context&)>;

class Context {
  public:
    Context(Request& request, Response& response) : request(request), response(response) {}

    Request& request;
    Response& response;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters

    std::string_view param(std::string_view name) const;

    // Runs the rest of the chain; middleware calls it to wrap what follows.
    void next();
    // Stops the chain after the current handler.
    void abort() { index_ = chain_.size(); }
    bool aborted() const { return index_ >= chain_.size(); }

    void run(std::span<const Handler> chain);

    // Per-request values that middleware hands to handlers.
    std::map<std::string, std::any, std::less<>> values;

  private:
    std::span<const Handler> chain_;
    std::size_t index_ = 0;
};

}  // namespace lw::http
