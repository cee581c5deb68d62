#pragma once
// Generic work on described records: reading rows, writing JSON, inserting.
#include <string>
#include <type_traits>
#include <vector>

#include "json/writer.hpp"
#include "store/database.hpp"
#include "store/query.hpp"
#include "store/record.hpp"

namespace lw::store {

template <class R>
constexpr bool soft_deleted() {
    if constexpr (requires { Table<R>::soft_delete; }) return Table<R>::soft_delete;
    return false;
}

// "t.a, t.b, ..." in record order.
template <class R>
std::string column_list() {
    std::string out;
    for (const auto& f : Table<R>::fields) {
        if (!out.empty()) out += ", ";
        out += std::string(Table<R>::name) + "." + std::string(f.column);
    }
    return out;
}

// A select on the record's table with its columns (and the soft-delete condition).
template <class R>
Query table_query() {
    Query q(Table<R>::name);
    q.select(column_list<R>());
    if constexpr (soft_deleted<R>()) q.where(std::string(Table<R>::name) + ".deleted_at IS NULL");
    return q;
}

inline void read_cell_into(std::int64_t& out, const Cell& c) {
    out = cell_int(c);
}
inline void read_cell_into(std::uint64_t& out, const Cell& c) {
    out = cell_uint(c);
}
inline void read_cell_into(std::string& out, const Cell& c) {
    out = cell_text(c);
}
inline void read_cell_into(double& out, const Cell& c) {
    out = cell_double(c);
}
inline void read_cell_into(std::optional<bool>& out, const Cell& c) {
    out = cell_bool(c);
}
inline void read_cell_into(std::optional<Instant>& out, const Cell& c) {
    out = cell_time(c);
}
inline void read_cell_into(std::optional<std::string>& out, const Cell& c) {
    out = c;
}

// Fills a record from a row whose columns start at `offset`, in record order.
template <class R>
R read_record(const std::vector<Cell>& row, std::size_t offset = 0) {
    R record{};
    std::size_t i = offset;
    for (const auto& f : Table<R>::fields) {
        if (i >= row.size()) break;
        const Cell& cell = row[i++];
        std::visit([&](auto member) { read_cell_into(record.*member, cell); }, f.member);
    }
    return record;
}

inline void write_value(json::Writer& w, std::int64_t v) {
    w.number(v);
}
inline void write_value(json::Writer& w, std::uint64_t v) {
    w.number(v);
}
inline void write_value(json::Writer& w, const std::string& v) {
    w.string(v);
}
inline void write_value(json::Writer& w, double v) {
    w.number(v);
}
inline void write_value(json::Writer& w, const std::optional<bool>& v) {
    v ? w.boolean(*v) : w.null();
}
inline void write_value(json::Writer& w, const std::optional<Instant>& v) {
    v ? w.time(*v) : w.null();
}
inline void write_value(json::Writer& w, const std::optional<std::string>& v) {
    v ? w.string(*v) : w.null();
}

// Writes the record's fields as object members (without the braces), skipping `skip`.
template <class R>
void write_members(json::Writer& w, const R& record, std::string_view skip = {}) {
    for (const auto& f : Table<R>::fields) {
        if (f.has(kNoJson) || f.json_key() == skip) continue;
        w.key(f.json_key());
        std::visit([&](auto member) { write_value(w, record.*member); }, f.member);
    }
}

template <class R>
void write_json(json::Writer& w, const R& record) {
    w.begin_object();
    write_members(w, record);
    w.end_object();
}

template <class R>
std::string to_json(const R& record) {
    json::Writer w;
    write_json(w, record);
    return w.take();
}

template <class R>
std::string list_json(const std::vector<R>& records) {
    json::Writer w;
    w.begin_array();
    for (const auto& r : records) write_json(w, r);
    w.end_array();
    return w.take();
}

inline std::optional<Value> bound(std::int64_t v) {
    return Value{v};
}
inline std::optional<Value> bound(std::uint64_t v) {
    return Value{v};
}
inline std::optional<Value> bound(const std::string& v) {
    return Value{v};
}
inline std::optional<Value> bound(double v) {
    return Value{v};
}
inline std::optional<Value> bound(const std::optional<bool>& v) {
    return v ? std::optional<Value>(Value{*v}) : std::nullopt;
}
inline std::optional<Value> bound(const std::optional<Instant>& v) {
    return v ? std::optional<Value>(Value{*v}) : std::nullopt;
}
inline std::optional<Value> bound(const std::optional<std::string>& v) {
    return v ? std::optional<Value>(Value{*v}) : std::nullopt;
}

// varchar(255) holds 255 characters. SQLite does not enforce the length, so it is checked
// here for every database alike.
inline constexpr std::size_t kVarcharLength = 255;

inline std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;  // continuation bytes add nothing
    return n;
}

template <class R>
bool fits_columns(const R& record) {
    for (const auto& f : Table<R>::fields) {
        if (f.type != ColumnType::kStr) continue;
        if (auto text = std::get_if<std::string R::*>(&f.member);
            text && character_count(record.**text) > kVarcharLength) {
            return false;
        }
    }
    return true;
}

template <class R>
bool is_key(const Field<R>& f) {
    return f.type == ColumnType::kKey || f.type == ColumnType::kUKey;
}

// Inserts the record (its key left to the database; absent values take the column default)
// and fills in the new key and the defaults the database chose. `runner` is anything that
// awaits statements: a Database, a RequestDatabase or a Transaction.
template <class Runner, class R>
Awaitable<Status> co_insert_record(Runner& runner, R& record) {
    if (!fits_columns(record)) co_return fail("value too long for type character varying(255)");
    const Dialect dialect = runner.dialect();
    std::vector<std::pair<std::string_view, Value>> columns;
    std::string returning;  // the key and the columns whose value the database chose
    std::vector<bool> returned;
    // Only the key is chosen by the database: MySQL reports it, nothing needs reading back.
    bool key_alone = true;
    for (const auto& f : Table<R>::fields) {
        auto value = is_key(f)
                         ? std::nullopt
                         : std::visit([&](auto member) { return bound(record.*member); }, f.member);
        returned.push_back(!value);
        if (!value && !is_key(f)) key_alone = false;
        if (value) {
            columns.emplace_back(f.column, std::move(*value));
        } else {
            returning += (returning.empty() ? "" : ", ") + std::string(f.column);
        }
    }
    if constexpr (requires { runner.co_begin(); }) {
        // No RETURNING on MySQL: the row is read back by its key, and outside a transaction
        // another writer could remove it in between. Inside one, our row lock holds it.
        if (dialect == Dialect::kMySql && !key_alone) {
            Transaction tx = co_await runner.co_begin();
            const Status inserted = co_await co_insert_record(tx, record);
            if (!inserted) {
                co_await tx.co_rollback();
                co_return inserted;
            }
            co_return co_await tx.co_commit();
        }
    }
    const Sql insert = insert_sql(dialect, Table<R>::name, columns, returning);
    auto inserted = co_await runner.co_run(insert);
    if (!inserted) co_return Error{inserted.error()};
    std::vector<Cell> row;
    if (dialect == Dialect::kMySql && key_alone) {
        row.emplace_back(std::to_string(inserted->inserted_id));
    } else if (dialect == Dialect::kMySql) {
        const Sql read_back{
            "SELECT " + returning + " FROM " + std::string(Table<R>::name) + " WHERE id = ?",
            {Value{inserted->inserted_id}}};
        auto back = co_await runner.co_run(read_back);
        if (!back) co_return Error{back.error()};
        if (back->rows.empty()) co_return fail("inserted row not found");
        row = std::move(back->rows.front());
    } else {
        if (inserted->rows.empty()) co_return fail("insert returned no row");
        row = std::move(inserted->rows.front());
    }
    // Write the returned columns into the record by name.
    std::size_t i = 0, field = 0;
    for (const auto& f : Table<R>::fields) {
        if (!returned[field++] || i >= row.size()) continue;
        const Cell& cell = row[i++];
        std::visit([&](auto member) { read_cell_into(record.*member, cell); }, f.member);
    }
    co_return Status{};
}

template <class Runner, class R>
Status insert_record(Runner& runner, R& record) {
    return run_blocking(co_insert_record(runner, record));
}

}  // namespace lw::store
