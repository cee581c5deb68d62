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

void within_transaction(http::Context& ctx, store::Transaction& tx,
                        const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        tx.rollback();
        http::answer_error(ctx, msg::kTransactionFailed);
    }
}

}  // namespace lw::api
