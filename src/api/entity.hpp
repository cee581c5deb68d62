#pragma once
// The store side of every resource: list, read, create, update and delete of a described
// table record, with the fixed failure texts. Without a database every operation fails
// with its own text.
#include <cstdint>
#include <optional>
#include <vector>

#include "api/messages.hpp"
#include "api/paging.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"
#include "util/utf8.hpp"

namespace lw::api {

using store::Table;
using store::Value;

template <class Row>
struct ListPage {
    std::vector<Row> rows;
    std::int64_t total = 0;
};

// Adds each filter's condition with its value bound as text or as an integer; fails for a
// value no database could compare as sent.
inline Status apply_filters(store::Query& q, const std::vector<FilterValue>& filters) {
    for (const auto& f : filters) {
        // PostgreSQL would compare such a value cut short, or refuse it: no filter matches it.
        if (!is_storable_text(f.value)) return fail(msg::kReadFailed);
        Value bound{f.value};
        if (f.filter->type == FilterType::kInteger) {
            std::int64_t n = 0;
            if (!parse_integer(f.value, n)) return fail(msg::kReadFailed);
            bound = Value{n};
        } else if (f.filter->type == FilterType::kNumber) {
            double n = 0;
            if (!parse_number(f.value, n)) return fail(msg::kReadFailed);
            bound = Value{n};
        } else if (f.filter->type == FilterType::kPrefix) {
            bound = Value{f.value + "%"};
        }
        q.where(std::string(f.filter->condition), {std::move(bound)});
    }
    return {};
}

// The count and the page carry the same conditions, so the paging block describes the rows.
// No page statement when the page lies past any row there can be.
struct ListStatements {
    store::Sql count;
    std::optional<store::Sql> page;
};

template <class Row>
Result<ListStatements> list_statements(const std::vector<FilterValue>& filters,
                                       const Pagination& paging, store::Dialect dialect) {
    auto query = store::table_query<Row>();
    if (Status applied = apply_filters(query, filters); !applied) return Error{applied.error()};
    ListStatements out{query.count_sql(), std::nullopt};
    query.order(std::string(Table<Row>::name) + ".id desc");
    if (auto skip = rows_to_skip(paging)) {
        if (paging.Page > 0) query.limit(paging.Limit).offset(*skip);
        out.page = query.select_sql(dialect);
    }
    return out;
}

inline Result<std::int64_t> read_total(const Result<store::QueryResult>& count) {
    if (!count || count->rows.empty()) return fail(msg::kReadFailed);
    return store::cell_int(count->rows[0][0]);
}

template <class Row>
std::vector<Row> read_rows(const store::QueryResult& result) {
    std::vector<Row> rows;
    rows.reserve(result.rows.size());
    for (const auto& r : result.rows) rows.push_back(store::read_record<Row>(r));
    return rows;
}

// Both statements go to the database together. The statement log names `request_id`.
template <class Row>
Awaitable<Result<ListPage<Row>>> co_get_list(std::vector<FilterValue> filters, Pagination paging,
                                             std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(msg::kReadFailed);
    auto statements = list_statements<Row>(filters, paging, db->dialect());
    if (!statements) co_return Error{statements.error()};
    std::vector<store::Sql> batch{statements->count};
    if (statements->page) batch.push_back(*statements->page);
    auto results = co_await db->co_run_together(batch, request_id);
    auto total = read_total(results[0]);
    if (!total) co_return Error{total.error()};
    ListPage<Row> page;
    page.total = *total;
    if (results.size() < 2) co_return page;
    if (!results[1]) co_return fail(msg::kReadFailed);
    page.rows = read_rows<Row>(*results[1]);
    co_return page;
}

template <class Row>
Result<ListPage<Row>> get_list(const std::vector<FilterValue>& filters, const Pagination& paging) {
    return run_blocking(co_get_list<Row>(filters, paging, {}));
}

// Rows per piece of a page read a piece at a time: each embed then needs one statement per
// piece (see kMaxBatchIds).
inline constexpr std::size_t kPieceRows = 1024;

// A page that may hold more rows than one piece is read a piece at a time.
inline bool read_in_pieces(const Pagination& paging) {
    return paging.Limit < 0 || static_cast<std::uint64_t>(paging.Limit) > kPieceRows;
}

// A page read a piece at a time, on a connection it holds until it ends.
template <class Row>
struct ListReader {
    std::int64_t total = 0;
    std::optional<store::RowStream> rows;  // none when the page lies past any row
};

// The page's read, opened, and its count (on the same connection). Fails with
// store::kRowStreamsBusy when too many such reads are open.
template <class Row>
Result<ListReader<Row>> open_list(const std::vector<FilterValue>& filters,
                                  const Pagination& paging) {
    store::Database* db = store::model();
    if (!db) return fail(msg::kReadFailed);
    auto statements = list_statements<Row>(filters, paging, db->dialect());
    if (!statements) return Error{statements.error()};
    ListReader<Row> reader;
    std::vector<store::Sql> count{statements->count};
    if (!statements->page) {
        auto total = read_total(db->run_together(count)[0]);
        if (!total) return Error{total.error()};
        reader.total = *total;
        return reader;
    }
    auto rows = db->open_rows(*statements->page);
    if (!rows)
        return fail(rows.error() == store::kRowStreamsBusy ? rows.error() : msg::kReadFailed);
    auto total = read_total(rows->run_together(count)[0]);
    if (!total) return Error{total.error()};
    reader.total = *total;
    reader.rows.emplace(std::move(*rows));
    return reader;
}

template <class Row>
store::Sql select_by_id(std::int64_t id, store::Dialect dialect) {
    return store::table_query<Row>()
        .where(std::string(Table<Row>::name) + ".id = ?", {Value{id}})
        .limit(1)
        .select_sql(dialect);
}

template <class Row>
Result<Row> row_by_id(const Result<store::QueryResult>& rows) {
    if (!rows) return fail(msg::kReadFailed);
    if (rows->rows.empty()) return fail(msg::kNotFound);
    return store::read_record<Row>(rows->rows.front());
}

// Runs on the database or inside a transaction, whichever `runner` is (anything that awaits
// statements: a Database, a store::RequestDatabase, a Transaction).
template <class Row, class Runner>
Awaitable<Result<Row>> co_get_by_id_on(Runner& runner, std::int64_t id) {
    const store::Sql select = select_by_id<Row>(id, runner.dialect());
    const auto rows = co_await runner.co_run(select);
    co_return row_by_id<Row>(rows);
}

// The same awaited; the statement log names `request_id`.
template <class Row>
Awaitable<Result<Row>> co_get_by_id(std::int64_t id, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(msg::kReadFailed);
    store::RequestDatabase on{*db, request_id};
    co_return co_await co_get_by_id_on<Row>(on, id);
}

template <class Row>
Result<Row> get_by_id(std::int64_t id) {
    return run_blocking(co_get_by_id<Row>(id, {}));
}

template <class Row>
Awaitable<Result<Row>> co_create_tx(store::Transaction& tx, Row record) {
    record.id = 0;  // the database assigns it
    const Status inserted = co_await store::co_insert_record(tx, record);
    if (!inserted) co_return fail(msg::kCreateFailed);
    co_return record;
}

template <class Row>
Result<Row> create_tx(store::Transaction& tx, Row record) {
    return run_blocking(co_create_tx(tx, std::move(record)));
}

// Update values: non-empty text, non-zero numbers and present optionals count as set.
inline bool is_set(std::int64_t v) {
    return v != 0;
}
inline bool is_set(std::uint64_t v) {
    return v != 0;
}
inline bool is_set(const std::string& v) {
    return !v.empty();
}
inline bool is_set(double v) {
    return v != 0;
}
template <class T>
bool is_set(const std::optional<T>& v) {
    return v.has_value();
}

template <class T>
void assign_value(T& out, const Value& v) {
    if (auto p = std::get_if<T>(&v)) out = *p;
}
template <class T>
void assign_value(std::optional<T>& out, const Value& v) {
    if (auto p = std::get_if<T>(&v)) out = *p;
}

// Writes `value` into the row member stored in `column`.
template <class Row>
void set_column(Row& row, std::string_view column, const Value& value) {
    for (const auto& f : Table<Row>::fields) {
        if (f.column == column)
            std::visit([&](auto member) { assign_value(row.*member, value); }, f.member);
    }
}

// The set fields of an input record, as column assignments.
template <class Input>
std::vector<std::pair<std::string_view, Value>> set_fields(const Input& input) {
    std::vector<std::pair<std::string_view, Value>> out;
    for (const auto& f : Table<Input>::fields) {
        if (f.has(store::kNotWritten) || store::is_managed(f)) continue;
        std::visit(
            [&](auto member) {
                const auto& v = input.*member;
                if (!is_set(v)) return;
                if (auto b = store::bound(v)) out.emplace_back(f.column, std::move(*b));
            },
            f.member);
    }
    return out;
}

// What an update with no set field gives.
enum class EmptyUpdate { kFails, kRowUnchanged };

// Reads the row, writes the set fields and answers the row as it now is.
// `extra` holds values the frame computed from the input (instants read from date texts).
template <class Row, class Input>
Awaitable<Result<Row>> co_update_by_id_tx(
    store::Transaction& tx, const Input& input, std::int64_t id,
    EmptyUpdate empty = EmptyUpdate::kFails,
    const std::vector<std::pair<std::string_view, Value>>& extra = {}) {
    auto row = co_await co_get_by_id_on<Row>(tx, id);
    if (!row) co_return row;
    auto assignments = set_fields(input);
    assignments.insert(assignments.end(), extra.begin(), extra.end());
    if (assignments.empty() && empty == EmptyUpdate::kRowUnchanged) co_return row;
    if (assignments.empty()) co_return fail(msg::kUpdateFailed);
    Row after = *row;
    for (const auto& [column, value] : assignments) set_column(after, column, value);
    if (!store::fits_columns(after)) co_return fail(msg::kUpdateFailed);
    store::Query target(Table<Row>::name);
    target.where("id = ?", {Value{row->id}});
    if constexpr (store::soft_deleted<Row>()) target.where("deleted_at IS NULL");
    const store::Sql update = target.update_sql(assignments);
    auto updated = co_await tx.co_run(update);
    if (!updated || updated->affected == 0) co_return fail(msg::kUpdateFailed);
    co_return after;
}

// Reads the row, then removes it; the answer is the row as it was. Runs on the database or
// inside a transaction, whichever `runner` is.
template <class Row, class Runner>
Awaitable<Result<Row>> co_delete_by_id_on(Runner& runner, std::int64_t id) {
    auto row = co_await co_get_by_id_on<Row>(runner, id);
    if (!row) co_return row;
    store::Query target(Table<Row>::name);
    target.where("id = ?", {Value{row->id}});
    store::Sql remove;
    if constexpr (store::soft_deleted<Row>()) {
        remove = target.where("deleted_at IS NULL").update_sql({{"deleted_at", Value{now()}}});
    } else {
        remove = target.delete_sql();
    }
    auto removed = co_await runner.co_run(remove);
    if (!removed) co_return fail(msg::kDeleteFailed);
    // A concurrent delete got there first: only one of them removed the row.
    if (removed->affected == 0) co_return fail(msg::kNotFound);
    co_return row;
}

}  // namespace lw::api
