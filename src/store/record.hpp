#pragma once
// Records are described once: each field's column, type, keys and constraints, with a
// pointer to the struct member that holds it. Binding, JSON, SQL and migration all read
// this one description.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/time.hpp"

namespace lw::store {

enum class ColumnType {
    kKey,    // signed auto-increment primary key
    kUKey,   // unsigned auto-increment primary key
    kInt,    // 64-bit signed
    kUInt,   // 64-bit unsigned
    kSmall,  // small integer
    kStr,    // varchar(255)
    kText,   // unbounded text
    kNum,    // floating-point number
    kFlag,   // boolean
    kTime,   // date-time
};

enum FieldFlag : unsigned {
    kNotNull = 1u << 0,
    kUnique = 1u << 1,       // unique index
    kIndexed = 1u << 2,      // plain index
    kDefaultNow = 1u << 3,   // DEFAULT CURRENT_TIMESTAMP
    kDefaultTrue = 1u << 4,  // DEFAULT true
    kNoJson = 1u << 5,       // never written to JSON
    kBounded = 1u << 6,      // text kept to 255 characters where a unique index needs it
    kNotWritten = 1u << 7,   // read from requests, never written to the table
    kOneLine = 1u << 8,      // text bound from requests holds no control character
};

template <class R>
using Member = std::variant<std::int64_t R::*, std::uint64_t R::*, std::string R::*, double R::*,
                            std::optional<bool> R::*, std::optional<Instant> R::*,
                            std::optional<std::string> R::*>;

template <class R>
struct Field {
    std::string_view column;
    ColumnType type;
    Member<R> member;
    unsigned flags = 0;
    std::string_view form_key = {};    // empty: same as the JSON key
    std::string_view index_name = {};  // for kUnique / kIndexed; empty: derived from the table

    std::string_view json_key() const { return column; }
    std::string_view form() const { return form_key.empty() ? column : form_key; }
    bool has(unsigned flag) const { return (flags & flag) != 0; }
};

// The key and the time stamps: the database and the frame set them, a request body never does.
template <class R>
constexpr bool is_managed(const Field<R>& f) {
    return f.type == ColumnType::kKey || f.type == ColumnType::kUKey || f.column == "created_at" ||
           f.column == "updated_at" || f.column == "deleted_at";
}

// Specialised per record: `static constexpr std::string_view name` (the table) and
// `static constexpr Field<R> fields[]`.
template <class R>
struct Table;

// The same description without the member pointers, for migration.
struct ColumnInfo {
    std::string_view column;
    ColumnType type;
    unsigned flags;
    std::string_view index_name;
};

struct TableInfo {
    std::string_view name;
    std::vector<ColumnInfo> columns;
};

template <class R>
TableInfo describe() {
    TableInfo info{Table<R>::name, {}};
    for (const auto& f : Table<R>::fields)
        info.columns.push_back({f.column, f.type, f.flags, f.index_name});
    return info;
}

}  // namespace lw::store
