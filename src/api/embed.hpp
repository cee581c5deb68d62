#pragma once
// Records embedded in a resource's answers (an owner, a list of images...). Each kind is read
// for a whole page in one statement over the page's distinct link values, then grouped in
// memory, so a page costs the same number of statements whatever its size.
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/messages.hpp"
#include "api/resource_description.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"

namespace lw::api {

// What a to-one embed gives when no record has the linked id.
enum class Missing { kZeroRecord, kNull, kFailRead };
// What a failed statement gives: null in the answer, or a failed request.
enum class OnFailure { kNull, kFailRequest };

inline constexpr Missing kZeroRecord = Missing::kZeroRecord;
inline constexpr Missing kNullWhenMissing = Missing::kNull;
inline constexpr Missing kFailWhenMissing = Missing::kFailRead;
inline constexpr OnFailure kNullOnFailure = OnFailure::kNull;
inline constexpr OnFailure kFailRequest = OnFailure::kFailRequest;

// Statement texts are cached per connection, and MariaDB caps prepared statements per server,
// so a batch holds at most this many ids and is padded to a power of two.
inline constexpr std::size_t kMaxBatchIds = 1024;

// The distinct positive ids in ascending order, cut into batches of at most kMaxBatchIds,
// each padded to the next power of two by repeating its last id.
std::vector<std::vector<std::int64_t>> id_batches(std::vector<std::int64_t> ids);

// "column IN (?, ?, ...)" with one mark per id.
store::Sql in_list_sql(store::Query query, std::string_view column,
                       const std::vector<std::int64_t>& ids, store::Dialect dialect);

// One JSON value per row of the page, or the text that fails the request.
using EmbedValues = std::vector<std::string>;

// The results of an embed's statements, in the order it gave them.
using EmbedResults = std::span<const Result<store::QueryResult>>;

// An embed reads in two steps, so that the statements of every embed of an answer go to the
// database together: the statements for the page's rows, then the values from their results.
template <class Row>
struct Embed {
    std::string_view key;
    Serves serves = Serves::kBoth;
    std::function<std::vector<store::Sql>(store::Dialect, const std::vector<Row>&)> statements;
    std::function<Result<EmbedValues>(EmbedResults, const std::vector<Row>&)> values;
    EmbedShape shape;  // what `values` writes, for the API document

    bool used_by(Serves answer) const { return serves == Serves::kBoth || serves == answer; }
};

template <class Int>
std::int64_t link_id(Int value) {
    if constexpr (std::is_unsigned_v<Int>) {
        return value > std::uint64_t(INT64_MAX) ? 0 : std::int64_t(value);
    } else {
        return value;
    }
}

// The link values of the page's rows.
template <class Row, class Int>
std::vector<std::int64_t> link_ids(const std::vector<Row>& rows, Int Row::*link) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(link_id(r.*link));
    return ids;
}

// One statement of `query` per batch of `ids` matched against `column`.
std::vector<store::Sql> batch_statements(const store::Query& query, std::string_view column,
                                         std::vector<std::int64_t> ids, store::Dialect dialect);

// T's rows whose `column` holds one of the ids, in id order within each batch.
template <class T>
std::vector<store::Sql> record_statements(std::string_view column, std::vector<std::int64_t> ids,
                                          store::Dialect dialect) {
    auto query = store::table_query<T>();
    query.order(std::string(store::Table<T>::name) + ".id");
    return batch_statements(query, column, std::move(ids), dialect);
}

// Hands every row of the results to `take`; fails at the first failed statement.
template <class Take>
Status each_row(EmbedResults results, Take take) {
    for (const auto& result : results) {
        if (!result) return Error{result.error()};
        for (const auto& cells : result->rows) take(cells);
    }
    return {};
}

// The shape of T's records written under an embed's key.
template <class T>
EmbedShape record_embed(EmbedKind kind, bool nullable) {
    return {
        kind,
        std::make_shared<const RecordShape>(record_shape<T>(std::string(store::Table<T>::name))),
        nullable};
}

template <class Row>
EmbedValues all_null(const std::vector<Row>& rows) {
    return EmbedValues(rows.size(), "null");
}

// To-one: `link` of the row holds the target's id.
template <class T, class Row, class Int>
Embed<Row> one(std::string_view key, Int Row::*link, Missing missing, OnFailure failure,
               Serves serves = Serves::kBoth) {
    auto statements = [=](store::Dialect dialect, const std::vector<Row>& rows) {
        return record_statements<T>(std::string(store::Table<T>::name) + ".id",
                                    link_ids(rows, link), dialect);
    };
    auto values = [=](EmbedResults results, const std::vector<Row>& rows) -> Result<EmbedValues> {
        std::unordered_map<std::int64_t, std::string> found;
        Status status = each_row(results, [&](const std::vector<store::Cell>& cells) {
            T record = store::read_record<T>(cells);
            found.emplace(link_id(record.id), store::to_json(record));
        });
        if (!status) {
            if (failure == OnFailure::kFailRequest) return fail(msg::kReadFailed);
            return all_null(rows);
        }
        const std::string zero = store::to_json(T{});
        EmbedValues out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            auto it = found.find(link_id(r.*link));
            if (it != found.end()) {
                out.push_back(it->second);
            } else if (missing == Missing::kFailRead) {
                return fail(msg::kNotFound);
            } else {
                out.push_back(missing == Missing::kZeroRecord ? zero : "null");
            }
        }
        return out;
    };
    const bool nullable = missing == Missing::kNull || failure == OnFailure::kNull;
    return Embed<Row>{key, serves, statements, values,
                      record_embed<T>(EmbedKind::kRecord, nullable)};
}

// The column that holds `member` in T's description.
template <class T, class Int>
std::string column_of(Int T::*member) {
    for (const auto& f : store::Table<T>::fields) {
        auto held = std::get_if<Int T::*>(&f.member);
        if (held && *held == member)
            return std::string(store::Table<T>::name) + "." + std::string(f.column);
    }
    return {};
}

// To-one name: the `text` column of the target whose id `link` holds, written as a flat
// member. The target is read without its soft-delete condition, so a deleted user still
// names its rows. No match or a NULL text gives the row's own `fallback`, or "".
template <class T, class Row, class Int>
Embed<Row> name_of(std::string_view key, Int Row::*link, std::string T::*text,
                   std::string Row::*fallback = nullptr, Serves serves = Serves::kList) {
    auto statements = [=](store::Dialect dialect, const std::vector<Row>& rows) {
        const std::string id_column = std::string(store::Table<T>::name) + ".id";
        store::Query query(store::Table<T>::name);
        query.select(id_column + ", " + column_of(text));
        return batch_statements(query, id_column, link_ids(rows, link), dialect);
    };
    auto values = [=](EmbedResults results, const std::vector<Row>& rows) -> Result<EmbedValues> {
        std::unordered_map<std::int64_t, std::string> found;
        Status status = each_row(results, [&](const std::vector<store::Cell>& cells) {
            if (cells.size() == 2 && cells[1]) found.emplace(store::cell_int(cells[0]), *cells[1]);
        });
        if (!status) return fail(msg::kReadFailed);
        EmbedValues out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            auto it = found.find(link_id(r.*link));
            json::Writer w;
            if (it != found.end()) {
                w.string(it->second);
            } else {
                w.string(fallback ? r.*fallback : std::string());
            }
            out.push_back(w.take());
        }
        return out;
    };
    return Embed<Row>{key, serves, statements, values, EmbedShape{}};
}

// To-many: `link` of the target holds the row's id. Converts to the embed of any row with
// an `id`, so the declaration names only the target.
template <class T, class Int>
struct ManyEmbed {
    std::string_view key;
    Int T::*link;
    OnFailure failure;
    Serves serves;

    template <class Row>
    operator Embed<Row>() const {
        auto statements = [link = link](store::Dialect dialect, const std::vector<Row>& rows) {
            return record_statements<T>(column_of(link), link_ids(rows, &Row::id), dialect);
        };
        auto values = [link = link, failure = failure](
                          EmbedResults results,
                          const std::vector<Row>& rows) -> Result<EmbedValues> {
            std::unordered_map<std::int64_t, json::Writer> groups;  // children in id order
            Status status = each_row(results, [&](const std::vector<store::Cell>& cells) {
                T record = store::read_record<T>(cells);
                json::Writer& w = groups[link_id(record.*link)];
                if (w.text().empty()) w.begin_array();
                store::write_json(w, record);
            });
            if (!status) {
                if (failure == OnFailure::kFailRequest) return fail(msg::kReadFailed);
                return all_null(rows);
            }
            EmbedValues out;
            out.reserve(rows.size());
            for (const auto& r : rows) {
                auto it = groups.find(link_id(r.id));
                if (it == groups.end()) {
                    out.push_back("[]");
                } else {
                    // Rows of a page are distinct, but close the array only once.
                    if (it->second.text().back() != ']') it->second.end_array();
                    out.push_back(it->second.text());
                }
            }
            return out;
        };
        return Embed<Row>{key, serves, statements, values,
                          record_embed<T>(EmbedKind::kRecords, failure == OnFailure::kNull)};
    }
};

template <class T, class Int>
ManyEmbed<T, Int> many(std::string_view key, Int T::*link, OnFailure failure = kNullOnFailure,
                       Serves serves = Serves::kBoth) {
    return {key, link, failure, serves};
}

// The rows with their own members, then each embed's value under its key (`values[e][i]` for
// row i): a JSON array, or the first row's object when `as_array` is false. An embed named like
// one of the row's own members takes its place at the embed's turn.
template <class Row>
std::string rows_with_embeds_json(std::span<const std::string_view> keys,
                                  const std::vector<EmbedValues>& values,
                                  const std::vector<Row>& rows, bool as_array) {
    std::string_view replaced;
    for (std::string_view key : keys) {
        for (const auto& f : store::Table<Row>::fields) {
            if (replaced.empty() && f.json_key() == key) replaced = key;
        }
    }
    json::Writer w;
    if (as_array) w.begin_array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        w.begin_object();
        store::write_members(w, rows[i], replaced);
        for (std::size_t e = 0; e < values.size(); ++e) w.key(keys[e]).raw(values[e][i]);
        w.end_object();
        if (!as_array) break;
    }
    if (as_array) w.end_array();
    return w.take();
}

// The rows with each embed used by `answer` in declared order (see rows_with_embeds_json).
// The embeds' statements run on `db` (the database, one request's RequestDatabase, or a read
// that holds a connection; none fails the answer when a statement is needed).
template <class Row, class Runner>
Awaitable<Result<std::string>> co_rows_json_on(Runner* db, const std::vector<Embed<Row>>& embeds,
                                               Serves answer, const std::vector<Row>& rows,
                                               bool as_array) {
    std::vector<const Embed<Row>*> used;
    std::vector<std::string_view> keys;
    for (const auto& e : embeds) {
        if (!e.used_by(answer)) continue;
        used.push_back(&e);
        keys.push_back(e.key);
    }
    std::vector<EmbedValues> values;
    if (!used.empty() && !rows.empty()) {
        if (!db) co_return fail(msg::kReadFailed);
        // Every embed's statements go to the database together.
        std::vector<store::Sql> batch;
        std::vector<std::size_t> ends;
        for (const auto* e : used) {
            auto statements = e->statements(db->dialect(), rows);
            std::move(statements.begin(), statements.end(), std::back_inserter(batch));
            ends.push_back(batch.size());
        }
        std::vector<Result<store::QueryResult>> results;
        if (!batch.empty()) results = co_await db->co_run_together(batch);
        std::size_t begin = 0;
        for (std::size_t i = 0; i < used.size(); ++i) {
            EmbedResults own(results.data() + begin, ends[i] - begin);
            begin = ends[i];
            auto read = used[i]->values(own, rows);
            if (!read) co_return Error{read.error()};
            values.push_back(std::move(*read));
        }
    }
    co_return rows_with_embeds_json(keys, values, rows, as_array);
}

template <class Row, class Runner>
Result<std::string> rows_json_on(Runner* db, const std::vector<Embed<Row>>& embeds, Serves answer,
                                 const std::vector<Row>& rows, bool as_array) {
    return run_blocking(co_rows_json_on(db, embeds, answer, rows, as_array));
}

// The same on the database; the statement log names `request_id`.
template <class Row>
Awaitable<Result<std::string>> co_rows_json(const std::vector<Embed<Row>>& embeds, Serves answer,
                                            const std::vector<Row>& rows, bool as_array,
                                            std::string_view request_id) {
    std::optional<store::RequestDatabase> on;
    if (store::Database* db = store::model()) on.emplace(store::RequestDatabase{*db, request_id});
    store::RequestDatabase* runner = on ? &*on : nullptr;
    co_return co_await co_rows_json_on(runner, embeds, answer, rows, as_array);
}

template <class Row>
Result<std::string> rows_json(const std::vector<Embed<Row>>& embeds, Serves answer,
                              const std::vector<Row>& rows, bool as_array) {
    return run_blocking(co_rows_json(embeds, answer, rows, as_array, {}));
}

template <class Row>
bool any_used_by(const std::vector<Embed<Row>>& embeds, Serves answer) {
    return std::any_of(embeds.begin(), embeds.end(),
                       [&](const Embed<Row>& e) { return e.used_by(answer); });
}

}  // namespace lw::api
