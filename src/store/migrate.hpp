#pragma once
// Creating and updating tables from their descriptions; never drops a column or data.
#include "store/database.hpp"
#include "store/record.hpp"

namespace lw::store {

// Creates the table if missing; otherwise adds missing columns and indexes and changes
// columns whose type, nullability or default differ.
Status migrate_table(Database& db, const TableInfo& table);

// The column's type as the migration declares it on `dialect`.
std::string column_type(Dialect dialect, const ColumnInfo& column);

// Inserts the six default main roles in one statement; gives the number of rows inserted.
Result<std::int64_t> insert_default_main_roles(Database& db);

}  // namespace lw::store
