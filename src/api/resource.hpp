#pragma once
// The five operations every resource offers, built from a short declaration of what makes
// the resource different (its records, filters, module name, embedded records, upload step
// and variation points).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/binding.hpp"
#include "api/blocking_step.hpp"
#include "api/dates.hpp"
#include "api/embed.hpp"
#include "api/entity.hpp"
#include "api/file_route.hpp"
#include "api/resource_description.hpp"
#include "api/upload_step.hpp"
#include "config/settings.hpp"
#include "http/envelope.hpp"

namespace lw::api {

enum class BindingError { kReaderText, kInvalidFormat };
enum class CommitFailure { kCommitText, kTransactionFailed };
enum class DeleteAnswer { kRecord, kNull };
// What an update checks first: the path id, or the body (whose error then wins).
enum class UpdateOrder { kIdFirst, kBodyFirst };
enum class DeleteTransaction { kNone, kWrapped };
// A list page without rows: `[]` when rows are sent as stored, null when they are extended.
enum class EmptyList { kEmptyArray, kNull };

// A bad read-one id answers "Invalid ID format", or the integer parser's text naming it.
enum class IdText { kInvalidFormat, kParserText };
// A failed embed statement on a list: a plain error, or the list failure (`pagination` []).
enum class ListEmbedFailure { kPlainError, kListFailure };

// The message and `is_paginated` of a write's success answer.
struct Reply {
    std::string_view message;
    bool is_paginated = false;
};

// `Input` is what an update binds; by default the row itself, less its key and time stamps.
template <class Row, class Input = Row>
struct Resource {
    std::string_view module;          // name in paging links
    Words words = {};                 // the resource in words, for the API document
    std::span<const Filter> filters;  // query keys and their conditions, in order
    BindingError create_binding_error = BindingError::kReaderText;
    BindingError update_binding_error = BindingError::kReaderText;
    UpdateOrder update_order = UpdateOrder::kIdFirst;
    CommitFailure update_commit_failure = CommitFailure::kCommitText;
    DeleteAnswer delete_answer = DeleteAnswer::kRecord;
    DeleteTransaction delete_transaction = DeleteTransaction::kNone;
    EmptyList empty_list = EmptyList::kEmptyArray;
    IdText read_id_text = IdText::kInvalidFormat;
    ListEmbedFailure list_embed_failure = ListEmbedFailure::kPlainError;
    // The read's text for a row that is not there.
    std::string_view read_missing = msg::kNotFound;
    // Records written after the row's own members, in this order.
    std::vector<Embed<Row>> embeds = {};
    // A stored file whose address goes into the record; update looks the row up first, so a
    // missing row stores nothing.
    std::optional<UploadStep<Row>> create_upload = {};
    std::optional<UploadStep<Input>> update_upload = {};
    // PUT :id that replaces the row's file alone (the `file` handler).
    std::optional<UploadStep<Row>> file_upload = {};
    Reply create_reply = {msg::kCreated, false};
    Reply update_reply = {msg::kUpdated, false};
    Reply delete_reply = {msg::kDeleted, false};
    // Finishes the bound row before any transaction opens (values from the caller, hashes);
    // its error is the answer.
    std::function<Status(const http::Request&, Row&)> before_create = {};
    // The same for the bound update record; the context carries what the guards found.
    std::function<Status(const http::Context&, Input&)> before_update = {};
    EmptyUpdate empty_update = EmptyUpdate::kFails;
    // Create binds the input record and builds the row from it (dates read from texts).
    std::optional<CreateInput> create_input = {};
    // The update reads the input's date texts by this rule and writes the instants.
    std::optional<UpdateDates> update_dates = {};
    // Runs in the delete's transaction after the row is gone (needs kWrapped).
    std::function<Status(store::Transaction&, const Row&)> on_delete = {};
};

struct Handlers {
    http::Handler list, read, create, update, remove;
    http::Handler file;  // only with a file upload step
};

// The column of the text member an upload step writes the stored file's address into.
template <class Record>
std::string_view address_column(std::string Record::*member) {
    for (const auto& f : store::Table<Record>::fields) {
        auto held = std::get_if<std::string Record::*>(&f.member);
        if (held && *held == member) return f.json_key();
    }
    return {};
}

// The description of a resource declaration: the same records, embeds, date rules and upload
// steps the handlers are built from.
template <class Row, class Input, class Declaration>
ResourceShape resource_shape(const Declaration& resource) {
    const std::string table(store::Table<Row>::name);
    ResourceShape shape;
    shape.module = resource.module;
    shape.words = resource.words;
    shape.filters = resource.filters;
    shape.record = record_shape<Row>(table);
    for (const auto& e : resource.embeds) shape.record.embeds.push_back({e.key, e.serves, e.shape});
    shape.input = record_shape<Input>(table + "_update", std::is_same_v<Row, Input>);
    if (resource.update_dates)
        shape.input = with_date_form(std::move(shape.input), resource.update_dates->accepts);
    // A create binds every field but sets the key and the time stamps itself.
    shape.create = resource.create_input ? with_date_form(record_shape<Input>(table + "_create"),
                                                          resource.create_input->accepts)
                                         : record_shape<Row>(table + "_create", true);
    // The upload step owns its column: the stored file's address replaces any text sent.
    if (const auto& step = resource.create_upload) {
        shape.create_file = step->file_part;
        shape.create_file_required = step->required && !step->other_bodies_have_no_file;
        shape.create = without_fields(std::move(shape.create), {address_column(step->address)});
    }
    if (const auto& step = resource.update_upload) {
        shape.update_file = step->file_part;
        shape.update_file_required = step->required && !step->other_bodies_have_no_file;
        if (step->required)
            shape.input = without_fields(std::move(shape.input), {address_column(step->address)});
    }
    if (resource.file_upload) shape.file_part = resource.file_upload->file_part;
    shape.list_may_be_null = resource.empty_list == EmptyList::kNull;
    shape.delete_answers_row = resource.delete_answer == DeleteAnswer::kRecord;
    return shape;
}

// Wraps each handler with the resource's description.
template <class Handlers>
void describe_handlers(Handlers& h, std::shared_ptr<const ResourceShape> shape) {
    auto wrap = [&](http::Handler& handler, Operation operation) {
        if (handler) handler = DescribedHandler{std::move(handler), shape, operation};
    };
    wrap(h.list, Operation::kList);
    wrap(h.read, Operation::kRead);
    wrap(h.create, Operation::kCreate);
    wrap(h.update, Operation::kUpdate);
    wrap(h.remove, Operation::kRemove);
    wrap(h.file, Operation::kFile);
}

// The path identifier, or the "Invalid ID format" answer.
std::optional<std::int64_t> read_id(http::Context& ctx);
// The same with the answer `text` chooses.
std::optional<std::int64_t> read_id(http::Context& ctx, IdText text);

void answer_list_failure(http::Context& ctx, const std::string& message);

// Awaits `body` after a transaction began; an exception rolls it back and answers
// "Transaction failed".
Awaitable<void> co_within_transaction(http::Context& ctx, store::Transaction& tx,
                                      std::function<Awaitable<void>()> body);
// The same for a body that runs to its end.
void within_transaction(http::Context& ctx, store::Transaction& tx,
                        const std::function<void()>& body);

// Ends a write's transaction: a failed step rolls back and answers its error; otherwise the
// commit, whose failure answers the commit's text or "Transaction failed", then `answer`.
template <class T>
Awaitable<void> co_finish_write(http::Context& ctx, store::Transaction& tx,
                                const Result<T>& outcome, CommitFailure commit_failure,
                                std::function<void(const T&)> answer) {
    if (!outcome) {
        co_await tx.co_rollback();
        co_return http::answer_error(ctx, outcome.error());
    }
    const Status committed = co_await tx.co_commit();
    if (!committed) {
        bool fixed = commit_failure == CommitFailure::kTransactionFailed;
        co_return http::answer_error(ctx, fixed ? msg::kTransactionFailed : committed.error());
    }
    answer(*outcome);
}

template <class T, class Answer>
void finish_write(http::Context& ctx, store::Transaction& tx, const Result<T>& outcome,
                  CommitFailure commit_failure, Answer answer) {
    std::function<void(const T&)> answering = std::move(answer);
    run_blocking(co_finish_write(ctx, tx, outcome, commit_failure, std::move(answering)));
}

// A write's success answer with `data`.
inline void answer_reply(http::Context& ctx, const Reply& reply, const std::string& data) {
    http::SuccesResponses(ctx, 200, msg::kSuccess, reply.message, reply.is_paginated, http::kNull,
                          data);
}

// The database assigns the id; a new row has no update time yet.
template <class Row>
void prepare_created(Row& row) {
    row.id = 0;
    if constexpr (requires { row.created_at; }) row.created_at = now();
    if constexpr (requires { row.updated_at; }) row.updated_at.reset();
}

// Two returns, not a conditional: its common type is a temporary string the view would outlive.
inline std::string_view binding_text(BindingError form, const Status& bound) {
    if (form == BindingError::kInvalidFormat) return msg::kInvalidFormat;
    return bound.error();
}

// The row a create stores: bound as it is, or built from the bound input record.
template <class Row, class Input>
Result<Row> bind_created(const Resource<Row, Input>& resource, const http::Request& request,
                         std::optional<http::MultipartForm>& form) {
    auto refused = [&](const Status& bound) {
        return Error{std::string(binding_text(resource.create_binding_error, bound))};
    };
    if (!resource.create_input) {
        Row record{};
        if (Status bound = bind_keeping_form(record, request, form); !bound) return refused(bound);
        return record;
    }
    Input input{};
    if (Status bound = bind_keeping_form(input, request, form); !bound) return refused(bound);
    auto record = row_from_input<Row>(input, *resource.create_input);
    // The upload step owns its column: a text sent for it is not kept.
    if (record && resource.create_upload) record.value().*resource.create_upload->address = {};
    return record;
}

// The rows of a page read a piece at a time (see read_in_pieces), as JSON array members.
static_assert(kPieceRows <= kMaxBatchIds, "each embed reads a piece in one statement");
template <class Row>
class ListPieces {
  public:
    ListPieces(ListReader<Row> reader, const std::vector<Embed<Row>>& embeds)
        : reader_(std::move(reader)), embeds_(embeds) {}

    struct Piece {
        std::string members;  // the rows' objects joined by commas, without brackets
        bool last = false;
    };

    // The next piece; an embed that failed is told apart by embed_failed().
    Result<Piece> next() {
        if (!reader_.rows) {
            ended_ = true;
            return Piece{"", true};
        }
        auto taken = reader_.rows->next(kPieceRows);
        if (!taken) return fail(msg::kReadFailed);
        bool last = taken->rows.size() < kPieceRows;
        auto rows = read_rows<Row>(*taken);
        taken = store::QueryResult{};
        auto json = rows_json_on(&*reader_.rows, embeds_, Serves::kList, rows, true);
        if (!json) {
            embed_failed_ = true;
            return Error{json.error()};
        }
        if (last) {
            reader_.rows.reset();  // its connection goes back at once
            ended_ = true;
        }
        return Piece{json->size() > 2 ? json->substr(1, json->size() - 2) : std::string(), last};
    }

    bool ended() const { return ended_; }
    bool embed_failed() const { return embed_failed_; }

  private:
    ListReader<Row> reader_;
    std::vector<Embed<Row>> embeds_;
    bool ended_ = false;
    bool embed_failed_ = false;
};

// A page that may be larger than one piece. One that ends within its first piece is answered
// whole, like any other list; a longer one is sent a piece at a time, so its memory is bounded
// whatever the limit.
template <class Row, class Input>
void answer_list_in_pieces(http::Context& ctx, const Resource<Row, Input>& resource,
                           const std::vector<FilterValue>& filters, const Pagination& paging) {
    auto reader = open_list<Row>(filters, paging);
    if (!reader) {
        if (reader.error() == store::kRowStreamsBusy) return http::answer_busy(ctx);
        return answer_list_failure(ctx, reader.error());
    }
    auto details = to_json(CalculatePaginationDetails(
        reader->total, paging.Limit, paging.Page, paging.Sort, config::settings().client_origin,
        std::string(resource.module), link_filters(filters)));
    auto pieces = std::make_shared<ListPieces<Row>>(std::move(*reader), resource.embeds);
    auto first = pieces->next();
    if (!first) {
        bool as_list = !pieces->embed_failed() ||
                       resource.list_embed_failure == ListEmbedFailure::kListFailure;
        if (as_list) return answer_list_failure(ctx, first.error());
        return http::answer_error(ctx, first.error());
    }
    if (first->last) {
        bool null = first->members.empty() && resource.empty_list == EmptyList::kNull;
        std::string data = null ? "null" : "[" + first->members + "]";
        return http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, details, data);
    }
    http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, details, "[" + first->members);
    ctx.response.body.pop_back();  // the envelope's closing brace comes after the last row
    ctx.response.rest = [pieces]() -> Result<std::string> {
        if (pieces->ended()) return std::string();
        auto piece = pieces->next();
        if (!piece) return Error{piece.error()};
        std::string out = piece->members.empty() ? std::string() : "," + piece->members;
        if (piece->last) out += "]}";
        return out;
    };
}

// A page's answer: the paging block and the rows with what they embed.
template <class Row, class Input>
Awaitable<void> answer_page(http::Context& ctx, const Resource<Row, Input>& resource,
                            const std::vector<FilterValue>& filters, const Pagination& paging,
                            const ListPage<Row>& page) {
    auto details = CalculatePaginationDetails(page.total, paging.Limit, paging.Page, paging.Sort,
                                              config::settings().client_origin,
                                              std::string(resource.module), link_filters(filters));
    std::string data = "null";
    if (!page.rows.empty() || resource.empty_list == EmptyList::kEmptyArray) {
        auto rows =
            co_await co_rows_json(resource.embeds, Serves::kList, page.rows, true, ctx.request.id);
        if (!rows && resource.list_embed_failure == ListEmbedFailure::kListFailure)
            co_return answer_list_failure(ctx, rows.error());
        if (!rows) co_return http::answer_error(ctx, rows.error());
        data = std::move(*rows);
    }
    http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, to_json(details), data);
}

template <class Row, class Input>
Handlers make_handlers(const Resource<Row, Input>& resource) {
    Handlers h;
    // Awaited on the I/O thread, embedded records too; a page in pieces is read where a
    // thread may block.
    h.list = http::AwaitingStep{[resource](http::Context& ctx) -> Awaitable<void> {
        Pagination paging = GeneratePaginationFromRequest(ctx.request);
        auto filters = filters_from_request(resource.filters, ctx.request);
        if (read_in_pieces(paging)) {
            std::function<void()> in_pieces = [&] {
                answer_list_in_pieces(ctx, resource, filters, paging);
            };
            co_return co_await ctx.blocking(std::move(in_pieces));
        }
        auto page = co_await co_get_list<Row>(filters, paging, ctx.request.id);
        if (!page) co_return answer_list_failure(ctx, page.error());
        co_await answer_page(ctx, resource, filters, paging, *page);
    }};
    h.read = http::AwaitingStep{[resource](http::Context& ctx) -> Awaitable<void> {
        auto id = read_id(ctx, resource.read_id_text);
        if (!id) co_return;
        auto row = co_await co_get_by_id<Row>(*id, ctx.request.id);
        if (!row) {
            bool missing = row.error() == msg::kNotFound;
            co_return http::answer_error(ctx, missing ? resource.read_missing : row.error());
        }
        const std::vector<Row> rows{*row};
        auto data =
            co_await co_rows_json(resource.embeds, Serves::kRead, rows, false, ctx.request.id);
        if (!data) co_return http::answer_error(ctx, data.error());
        http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kRead, true, http::kNull, *data);
    }};
    // Writes are awaited on the I/O thread too; the steps that may block run where that is
    // allowed, before the transaction begins where they can.
    h.create = http::AwaitingStep{[resource](http::Context& ctx) -> Awaitable<void> {
        std::optional<http::MultipartForm> form;
        auto bound = bind_created(resource, ctx.request, form);
        if (!bound) co_return http::answer_error(ctx, bound.error());
        Row record = std::move(*bound);
        prepare_created(record);
        if (resource.before_create) {
            std::function<Status()> prepare = [&] {
                return resource.before_create(ctx.request, record);
            };
            auto prepared = co_await co_blocking_step(ctx, std::move(prepare));
            if (!prepared) co_return;
            if (!*prepared) co_return http::answer_error(ctx, prepared->error());
        }
        // Stored before BEGIN: no transaction waits on the storage back end.
        if (resource.create_upload) {
            std::function<Status()> upload = [&] {
                return run_upload(*resource.create_upload, ctx.request, form, record);
            };
            auto stored = co_await co_blocking_step(ctx, std::move(upload), http::Work::kOutgoing);
            if (!stored) co_return;
            if (!*stored) co_return http::answer_error(ctx, stored->error());
        }
        store::Database* db = store::model();
        if (!db) co_return http::answer_error(ctx, msg::kCreateFailed);
        fit_times(record, db->dialect());
        auto tx = co_await db->co_begin(ctx.request.id);
        std::function<Awaitable<void>()> body = [&]() -> Awaitable<void> {
            auto created = co_await co_create_tx(tx, record);
            std::function<void(const Row&)> answer = [&](const Row& row) {
                answer_reply(ctx, resource.create_reply, store::to_json(row));
            };
            co_await co_finish_write(ctx, tx, created, CommitFailure::kCommitText, answer);
        };
        co_await co_within_transaction(ctx, tx, std::move(body));
    }};
    h.update = http::AwaitingStep{[resource](http::Context& ctx) -> Awaitable<void> {
        std::optional<std::int64_t> id;
        if (resource.update_order == UpdateOrder::kIdFirst && !(id = read_id(ctx))) co_return;
        Input input{};
        std::optional<http::MultipartForm> form;
        constexpr auto bound_fields =
            std::is_same_v<Row, Input> ? BoundFields::kWritable : BoundFields::kAll;
        if (Status bound = bind_keeping_form(input, ctx.request, form, bound_fields); !bound)
            co_return http::answer_error(ctx, binding_text(resource.update_binding_error, bound));
        if (resource.update_order == UpdateOrder::kBodyFirst && !(id = read_id(ctx))) co_return;
        if (resource.before_update) {
            std::function<Status()> prepare = [&] { return resource.before_update(ctx, input); };
            auto ready = co_await co_blocking_step(ctx, std::move(prepare));
            if (!ready) co_return;
            if (!*ready) co_return http::answer_error(ctx, ready->error());
        }
        if (resource.update_upload) {
            // A missing row stores no file.
            auto row = co_await co_get_by_id<Row>(*id, ctx.request.id);
            if (!row) co_return http::answer_error(ctx, row.error());
            std::function<Status()> upload = [&] {
                return run_upload(*resource.update_upload, ctx.request, form, input);
            };
            auto stored = co_await co_blocking_step(ctx, std::move(upload), http::Work::kOutgoing);
            if (!stored) co_return;
            if (!*stored) co_return http::answer_error(ctx, stored->error());
        }
        store::Database* db = store::model();
        if (!db) co_return http::answer_error(ctx, msg::kReadFailed);
        Result<Assignments> dates = Assignments{};
        if (resource.update_dates) {
            dates = take_update_dates(input, *resource.update_dates, db->dialect());
            if (!dates && resource.update_dates->check == DateCheck::kBeforeRead)
                co_return http::answer_error(ctx, dates.error());
        }
        auto tx = co_await db->co_begin(ctx.request.id);
        std::function<Awaitable<void>()> body = [&]() -> Awaitable<void> {
            Result<Row> updated = fail("");
            if (dates) {
                updated = co_await co_update_by_id_tx<Row, Input>(tx, input, *id,
                                                                  resource.empty_update, *dates);
            } else {
                updated = co_await co_refuse_after_read<Row>(tx, *id, dates.error());
            }
            std::function<void(const Row&)> answer = [&](const Row& row) {
                answer_reply(ctx, resource.update_reply, store::to_json(row));
            };
            co_await co_finish_write(ctx, tx, updated, resource.update_commit_failure, answer);
        };
        co_await co_within_transaction(ctx, tx, std::move(body));
    }};
    h.remove = http::AwaitingStep{[resource](http::Context& ctx) -> Awaitable<void> {
        auto id = read_id(ctx);
        if (!id) co_return;
        std::function<void(const Row&)> answer = [&](const Row& row) {
            answer_reply(
                ctx, resource.delete_reply,
                resource.delete_answer == DeleteAnswer::kRecord ? store::to_json(row) : "null");
        };
        store::Database* db = store::model();
        if (!db) co_return http::answer_error(ctx, msg::kReadFailed);
        if (resource.delete_transaction == DeleteTransaction::kNone) {
            store::RequestDatabase on{*db, ctx.request.id};
            auto removed = co_await co_delete_by_id_on<Row>(on, *id);
            if (!removed) co_return http::answer_error(ctx, removed.error());
            co_return answer(*removed);
        }
        auto tx = co_await db->co_begin(ctx.request.id);
        std::function<Awaitable<void>()> body = [&]() -> Awaitable<void> {
            auto removed = co_await co_delete_by_id_on<Row>(tx, *id);
            if (removed && resource.on_delete) {
                // Its statements run in this transaction, where the thread may block.
                std::function<Status()> after = [&] { return resource.on_delete(tx, *removed); };
                auto done = co_await co_blocking_step(ctx, std::move(after));
                if (!done) {
                    co_await tx.co_rollback();
                    co_return;
                }
                if (!*done) removed = Error{done->error()};
            }
            co_await co_finish_write(ctx, tx, removed, CommitFailure::kCommitText, answer);
        };
        co_await co_within_transaction(ctx, tx, std::move(body));
    }};
    if (resource.file_upload) h.file = file_route(*resource.file_upload);
    describe_handlers(h,
                      std::make_shared<const ResourceShape>(resource_shape<Row, Input>(resource)));
    return h;
}

}  // namespace lw::api
