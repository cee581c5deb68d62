/*
 * Helpers the templated handlers share that do not depend on a row type. Where read_id gives back
 * nothing, the answer is already written and the caller only returns. co_within_transaction rolls
 * back after an exception; committing is left to the body.
 */
#include "api/resource.hpp"

namespace lw::api {

std::optional<std::int64_t> read_id(http::Context& ctx) {
    std::int64_t id = 0;
    if (!parse_integer(ctx.param("id"), id)) {
        http::answer_error(ctx, msg::kInvalidId);
        return std::nullopt;
    }
    return id;
}

std::optional<std::int64_t> read_id(http::Context& ctx, IdText text) {
    if (text == IdText::kInvalidFormat) return read_id(ctx);
    auto id = read_integer(ctx.param("id"));
    if (!id) {
        http::answer_error(ctx, id.error());
        return std::nullopt;
    }
    return *id;
}

void answer_list_failure(http::Context& ctx, const std::string& message) {
    http::ErrorResponses(ctx, 400, msg::kError, message, false, http::kEmptyList, http::kNull);
}

Awaitable<void> co_within_transaction(http::Context& ctx, store::Transaction& tx,
                                      std::function<Awaitable<void>()> body) {
    bool failed = false;
    try {
        co_await body();
    } catch (...) {
        // co_await is not allowed inside a catch block, so the handler only sets a flag and the
        // rollback is awaited after it.
        failed = true;
    }
    if (!failed) co_return;
    co_await tx.co_rollback();
    http::answer_error(ctx, msg::kTransactionFailed);
}

void within_transaction(http::Context& ctx, store::Transaction& tx,
                        const std::function<void()>& body) {
    std::function<Awaitable<void>()> awaited = [&]() -> Awaitable<void> {
        body();
        co_return;
    };
    run_blocking(co_within_transaction(ctx, tx, std::move(awaited)));
}

Awaitable<std::optional<Status>> co_blocking_step(http::Context& ctx, std::function<Status()> step,
                                                  std::optional<http::Work> kind) {
    // Stays empty unless step ran and returned; the handlers then stop without writing an answer
    // of their own.
    std::optional<Status> outcome;
    std::function<void()> work = [&] { outcome = step(); };
    co_await ctx.blocking(std::move(work), kind);
    co_return outcome;
}

}  // namespace lw::api
