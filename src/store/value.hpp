#pragma once
// Values bound to statements and the rows that come back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/time.hpp"

namespace lw::store {

enum class Dialect { kPostgres, kMySql, kSqlite };

struct Null {};
using Value = std::variant<Null, std::string, std::int64_t, std::uint64_t, double, bool, Instant>;

// One row: every cell as text (the database's text form, times normalised by the driver),
// or nullopt for NULL.
using Cell = std::optional<std::string>;

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
    std::int64_t affected = 0;     // rows changed by INSERT/UPDATE/DELETE
    std::int64_t inserted_id = 0;  // from the protocol, where the database reports one
};

// Typed reading of one cell; NULL and unreadable text read as zero values.
std::int64_t cell_int(const Cell& cell);
std::uint64_t cell_uint(const Cell& cell);
double cell_double(const Cell& cell);
std::optional<bool> cell_bool(const Cell& cell);
std::optional<Instant> cell_time(const Cell& cell);
std::string cell_text(const Cell& cell);

}  // namespace lw::store
