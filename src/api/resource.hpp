#pragma once
// The five operations every resource offers, built from a short declaration of what makes
// the resource different (its records, filters, module name and variation points).
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "api/binding.hpp"
#include "api/entity.hpp"
#include "config/settings.hpp"
#include "http/envelope.hpp"

namespace lw::api {

enum class UpdateBindingError { kReaderText, kInvalidFormat };
enum class CommitFailure { kCommitText, kTransactionFailed };
enum class DeleteAnswer { kRecord, kNull };
enum class DeleteTransaction { kNone, kWrapped };

template <class Row, class Input>
struct Resource {
    std::string_view module;          // name in paging links
    std::span<const Filter> filters;  // query keys and their conditions, in order
    UpdateBindingError update_binding_error = UpdateBindingError::kReaderText;
    CommitFailure update_commit_failure = CommitFailure::kCommitText;
    DeleteAnswer delete_answer = DeleteAnswer::kRecord;
    DeleteTransaction delete_transaction = DeleteTransaction::kNone;
    // Lists whose answer is built from the rows (extra look-ups); null when there are none.
    std::function<std::string(const std::vector<Row>&)> list_answer = {};
};

struct Handlers {
    http::Handler list, read, create, update, remove;
};

// The path identifier, or the "Invalid ID format" answer.
std::optional<std::int64_t> read_id(http::Context& ctx);

void answer_list_failure(http::Context& ctx, const std::string& message);

// Runs `body` after a transaction began; an exception rolls it back and answers
// "Transaction failed".
void within_transaction(http::Context& ctx, store::Transaction& tx,
                        const std::function<void()>& body);

template <class Row>
void set_created_at(Row& row) {
    if constexpr (requires { row.created_at; }) row.created_at = now();
}

template <class Row, class Input>
Handlers make_handlers(const Resource<Row, Input>& resource) {
    Handlers h;
    h.list = [resource](http::Context& ctx) {
        Pagination paging = GeneratePaginationFromRequest(ctx.request);
        auto filters = filters_from_request(resource.filters, ctx.request);
        auto page = get_list<Row>(filters, paging);
        if (!page) return answer_list_failure(ctx, page.error());
        auto details = CalculatePaginationDetails(
            page->total, paging.Limit, paging.Page, paging.Sort, config::settings().client_origin,
            std::string(resource.module), link_filters(filters));
        std::string data;
        if (resource.list_answer)
            data = page->rows.empty() ? "null" : resource.list_answer(page->rows);
        else
            data = store::list_json(page->rows);
        http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, to_json(details), data);
    };
    h.read = [](http::Context& ctx) {
        auto id = read_id(ctx);
        if (!id) return;
        auto row = get_by_id<Row>(*id);
        if (!row) return http::answer_error(ctx, row.error());
        http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, http::kNull,
                              store::to_json(*row));
    };
    h.create = [](http::Context& ctx) {
        Row record{};
        if (Status bound = bind_request(record, ctx.request); !bound)
            return http::answer_error(ctx, bound.error());
        set_created_at(record);
        store::Database* db = store::model();
        if (!db) return http::answer_error(ctx, msg::kCreateFailed);
        auto tx = db->begin();
        within_transaction(ctx, tx, [&] {
            auto created = create_tx(tx, record);
            if (!created) {
                tx.rollback();
                return http::answer_error(ctx, created.error());
            }
            if (Status committed = tx.commit(); !committed)
                return http::answer_error(ctx, committed.error());
            http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kCreated, false, http::kNull,
                                  store::to_json(*created));
        });
    };
    h.update = [resource](http::Context& ctx) {
        auto id = read_id(ctx);
        if (!id) return;
        Input input{};
        if (Status bound = bind_request(input, ctx.request); !bound) {
            bool fixed = resource.update_binding_error == UpdateBindingError::kInvalidFormat;
            return http::answer_error(ctx, fixed ? msg::kInvalidFormat : bound.error());
        }
        store::Database* db = store::model();
        if (!db) return http::answer_error(ctx, msg::kReadFailed);
        auto tx = db->begin();
        within_transaction(ctx, tx, [&] {
            auto updated = update_by_id_tx<Row, Input>(tx, input, *id);
            if (!updated) {
                tx.rollback();
                return http::answer_error(ctx, updated.error());
            }
            if (Status committed = tx.commit(); !committed) {
                bool fixed = resource.update_commit_failure == CommitFailure::kTransactionFailed;
                return http::answer_error(ctx, fixed ? msg::kTransactionFailed : committed.error());
            }
            http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kUpdated, false, http::kNull,
                                  store::to_json(*updated));
        });
    };
    h.remove = [resource](http::Context& ctx) {
        auto id = read_id(ctx);
        if (!id) return;
        auto answer = [&](const Row& row) {
            std::string data =
                resource.delete_answer == DeleteAnswer::kRecord ? store::to_json(row) : "null";
            http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kDeleted, false, http::kNull, data);
        };
        if (resource.delete_transaction == DeleteTransaction::kNone) {
            auto removed = delete_by_id<Row>(*id);
            if (!removed) return http::answer_error(ctx, removed.error());
            return answer(*removed);
        }
        store::Database* db = store::model();
        if (!db) return http::answer_error(ctx, msg::kReadFailed);
        auto tx = db->begin();
        within_transaction(ctx, tx, [&] {
            auto removed = delete_by_id<Row>(*id);
            if (!removed) {
                tx.rollback();
                return http::answer_error(ctx, removed.error());
            }
            if (Status committed = tx.commit(); !committed)
                return http::answer_error(ctx, committed.error());
            answer(*removed);
        });
    };
    return h;
}

}  // namespace lw::api
