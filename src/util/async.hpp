#pragma once
// Coroutines on Asio: the awaitable type every waiting step returns, and a way for code that
// may block (workers, tests, command-line tools) to run one to its end.
//
// <utility> first: this Boost's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace lw {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Wraps the completion handler of an awaited operation so that any thread may call it (more
// than one copy may exist, one is called once): the awaiting coroutine resumes on its own
// executor with the arguments given.
template <class Handler>
auto resumer(Handler handler) {
    auto held = std::make_shared<Handler>(std::move(handler));
    return [held](auto... args) {
        auto on = boost::asio::get_associated_executor(*held);
        boost::asio::post(on, [held, args...] { std::move (*held)(args...); });
    };
}

// True on a thread that may block: inside run_blocking, or a pool thread that said so. Steps
// that would block otherwise hand their work to a pool, or wait through the event loop.
bool blocking_allowed();

// Marks this thread as one that may block, for the scope's life.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

  private:
    bool previous_;
};

namespace detail {
// This thread's loop for run_blocking; a fresh one when run_blocking is nested.
class BlockingLoop {
  public:
    BlockingLoop();
    ~BlockingLoop();
    boost::asio::io_context& loop() { return *loop_; }

  private:
    std::optional<boost::asio::io_context> own_;
    boost::asio::io_context* loop_;
    BlockingScope blocking_;
};
}  // namespace detail

namespace detail {
template <class T>
Awaitable<void> keep_result(Awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on a private event loop of this thread until it ends; its exception is
// rethrown here. Only where blocking is allowed: never on an I/O thread.
inline void run_blocking(Awaitable<void> task) {
    detail::BlockingLoop loop;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop.loop(), std::move(task), [&](std::exception_ptr e) { failure = e; });
    loop.loop().run();
    if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_blocking(Awaitable<T> task) {
    std::optional<T> value;
    run_blocking(detail::keep_result(std::move(task), &value));
    return std::move(*value);
}

}  // namespace lw
