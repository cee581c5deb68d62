/*
 * Moves a request along one index that counts through the middleware first and then through the
 * route's steps. next() awaits each middleware, which calls next() again to run what follows it,
 * then alternates between steps that have an awaiting form and runs of blocking steps passed to
 * blocking(). abort() puts the index at the end, which is what stops both loops.
 */
#include "http/context.hpp"

#include "log/lines.hpp"

namespace lw::http {

std::string_view Context::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return {};
}

Awaitable<void> Context::next() {
    while (index_ < middleware_.size()) {
        // The index moves on before the await, so the nested next() starts at the following entry
        // and not at this one again.
        const Middleware& middleware = middleware_[index_++];
        co_await middleware(*this);
    }
    while (!aborted()) {
        if (const Middleware* step = awaiting_form()) {
            ++index_;
            co_await (*step)(*this);
            continue;
        }
        std::function<void()> steps = [this] { run_steps(); };
        co_await blocking(std::move(steps));
    }
}

Awaitable<void> Context::blocking(std::function<void()> work, std::optional<Work> kind) {
    const Offload* offload = kind && pools_ ? (*pools_)(*kind) : offload_;
    // The statement log and error lines of `work` name the request.
    std::function<void()> serving = [this, &work] {
        log::RequestScope scope(request.id);
        work();
    };
    if (offload && *offload && !blocking_allowed()) {
        co_await (*offload)(*this, std::move(serving));
    } else {
        serving();
    }
}

const Middleware* Context::awaiting_form() const {
    // With two middleware and index_ at 3 this looks at step 1. It relies on the middleware being
    // used up, since the unsigned subtraction would wrap otherwise.
    std::size_t at = index_ - middleware_.size();
    return at < awaiting_.size() && awaiting_[at] ? &awaiting_[at] : nullptr;
}

void Context::run_steps() {
    while (!aborted() && !awaiting_form()) {
        const Handler& handler = handlers_[index_++ - middleware_.size()];
        handler(*this);
    }
}

Awaitable<void> Context::run(std::span<const Middleware> middleware,
                             std::span<const Handler> handlers,
                             std::span<const Middleware> awaiting, const Offload* offload,
                             const Pools* pools) {
    middleware_ = middleware;
    handlers_ = handlers;
    awaiting_ = awaiting;
    offload_ = offload;
    pools_ = pools;
    index_ = 0;
    co_await next();
}

void Context::run(std::span<const Handler> handlers) {
    middleware_ = {};
    handlers_ = handlers;
    awaiting_ = {};
    offload_ = nullptr;
    pools_ = nullptr;
    index_ = 0;
    run_steps();
}

}  // namespace lw::http
