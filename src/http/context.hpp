#pragma once
// One request on its way through a chain: middleware first (coroutines on the connection's
// I/O thread, each wrapping what follows), then the route's steps (guards, handler).
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "util/async.hpp"

namespace lw::http {

class Context;
// A route's step that runs to its end; one that may wait runs on its route's pool.
using Handler = std::function<void(Context&)>;
// A step around the rest of the chain: `co_await ctx.next()` runs what follows. Never waits
// on anything but the chain.
using Middleware = std::function<Awaitable<void>(Context&)>;
// Runs the route's steps where they may wait, and resumes the request when they are done;
// answers the request itself when it cannot take them.
using Offload = std::function<Awaitable<void>(Context&, std::function<void()> steps)>;

// Where a route's steps that may block run. Each pool has its own threads and a bounded queue, so
// work that waits long (a password hash, another service) never holds the threads of the rest.
enum class Work {
    kInline,     // on the I/O thread: never waits
    kDatabase,   // the worker pool: waits on the database
    kCpu,        // long computations (password hashing): as many threads as cores
    kCpuShared,  // the same that may hold at most half of those threads (account making)
    kOutgoing,   // calls to other services (key servers, mail, buckets)
};

// The pool for each kind of work (none: where the caller is).
using Pools = std::function<const Offload*(Work)>;

// A route step that awaits what it waits for. The chain awaits it on the I/O thread; called as
// a Handler (where the thread may block) it runs to its end there.
struct AwaitingStep {
    Middleware awaiting;
    void operator()(Context& ctx) const { run_blocking(awaiting(ctx)); }
};

class Context {
  public:
    Context(Request& request, Response& response) : request(request), response(response) {}

    Request& request;
    Response& response;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters

    std::string_view param(std::string_view name) const;

    // Runs the rest of the chain; middleware awaits it to wrap what follows. The route's
    // steps go to `offload` when one is set, else run here.
    Awaitable<void> next();
    // Stops the chain after the current step.
    void abort() { index_ = middleware_.size() + handlers_.size(); }
    bool aborted() const { return index_ >= middleware_.size() + handlers_.size(); }

    // `awaiting[i]`, when set, is the awaiting form of `handlers[i]`, run in its place.
    // Blocking steps go to `offload`, or to the pool `pools` gives for the kind they name.
    Awaitable<void> run(std::span<const Middleware> middleware, std::span<const Handler> handlers,
                        std::span<const Middleware> awaiting, const Offload* offload,
                        const Pools* pools = nullptr);
    // The steps alone, here and now.
    void run(std::span<const Handler> handlers);

    // Runs `work`, which may block, where that is allowed: here on a thread that may block,
    // else on the route's pool, or the one for `kind` of work when given (a password hash on
    // the hashing pool, say). A full pool answers busy and ends the chain. Its statement log
    // and error lines name the request.
    Awaitable<void> blocking(std::function<void()> work, std::optional<Work> kind = std::nullopt);

    // Per-request values that guards hand to handlers.
    std::map<std::string, std::any, std::less<>> values;

  private:
    // The blocking steps from here to the next one that awaits.
    void run_steps();
    const Middleware* awaiting_form() const;

    std::span<const Middleware> middleware_;
    std::span<const Handler> handlers_;
    std::span<const Middleware> awaiting_;
    const Offload* offload_ = nullptr;
    const Pools* pools_ = nullptr;
    std::size_t index_ = 0;  // over the middleware, then the steps
};

}  // namespace lw::http
