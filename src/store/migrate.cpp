/*
 * Brings a table in line with its TableInfo, and separately inserts a fixed set of role rows.
 * migrate_table creates a missing table; for an existing one it reads the columns from the
 * database's catalogue, compares them with the declared ones and changes what differs. PostgreSQL
 * and MySQL are altered column by column through run_ddl, while SQLite has the whole table copied
 * in one transaction. Indexes come last, because they need their columns and because SQLite drops
 * a table's indexes with the old table. kTypeNames feeds both the generated SQL and the
 * comparison, so its spellings must match what the databases report.
 */
#include "store/migrate.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace lw::store {

namespace {

// Column types per database, in ColumnType order.
struct TypeNames {
    const char* postgres;
    const char* postgres_reported;  // as information_schema shows it
    const char* mysql;
    const char* sqlite;
};

// Looked up by the numeric value of ColumnType, so the rows must stay in the order of the enum.
constexpr TypeNames kTypeNames[] = {
    {"bigserial", "bigint", "bigint", "integer"},                                // kKey
    {"bigserial", "bigint", "bigint unsigned", "integer"},                       // kUKey
    {"bigint", "bigint", "bigint", "integer"},                                   // kInt
    {"bigint", "bigint", "bigint unsigned", "integer"},                          // kUInt
    {"smallint", "smallint", "tinyint", "integer"},                              // kSmall
    {"varchar(255)", "character varying(255)", "varchar(255)", "varchar(255)"},  // kStr
    {"text", "text", "longtext", "text"},                                        // kText
    {"decimal", "numeric", "double", "real"},                                    // kNum
    {"boolean", "boolean", "boolean", "boolean"},                                // kFlag
    {"timestamptz", "timestamp with time zone", "datetime(3)", "text"},          // kTime
};
// Catches a missing or surplus row as long as kTime is the last type; it cannot notice two rows in
// the wrong order.
static_assert(std::size(kTypeNames) == static_cast<std::size_t>(ColumnType::kTime) + 1);

bool is_key(const ColumnInfo& c) {
    return c.type == ColumnType::kKey || c.type == ColumnType::kUKey;
}
bool has(const ColumnInfo& c, unsigned flag) {
    return (c.flags & flag) != 0;
}

std::string lower(std::string s) {
    // The unsigned char matters: std::tolower is undefined for negative values, which a plain char
    // may hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// An empty text means no default, which column_definition, alter_column and differs all rely on.
// kDefaultTrue wins when both flags are set.
std::string default_clause(Dialect d, const ColumnInfo& c) {
    if (has(c, kDefaultTrue)) return d == Dialect::kSqlite ? "1" : "true";
    if (has(c, kDefaultNow)) {
        // MySQL wants the precision of the default to match that of the column, here datetime(3).
        if (d == Dialect::kMySql) return "CURRENT_TIMESTAMP(3)";
        // One fixed UTC text form with six fraction digits, so that texts sort as instants.
        if (d == Dialect::kSqlite) return "(strftime('%Y-%m-%d %H:%M:%f000', 'now'))";
        return "CURRENT_TIMESTAMP";
    }
    return "";
}

// Gives the column text used for creating a table, adding a column and MySQL's MODIFY. A kStr
// column "title" with kNotNull becomes "title varchar(255) NOT NULL".
std::string column_definition(Dialect d, const ColumnInfo& c) {
    std::string def = std::string(c.column) + " ";
    // Keys return from here, so their NOT NULL, default and index flags have no effect on the
    // definition.
    if (is_key(c)) {
        switch (d) {
            case Dialect::kPostgres:
                return def + "bigserial PRIMARY KEY";
            case Dialect::kMySql:
                return def + column_type(d, c) + " AUTO_INCREMENT PRIMARY KEY";
            case Dialect::kSqlite:
                // SQLite accepts AUTOINCREMENT only on a column declared exactly as integer
                // primary key.
                return def + "integer PRIMARY KEY AUTOINCREMENT";
        }
    }
    def += column_type(d, c);
    if (has(c, kNotNull))
        def += " NOT NULL";
    else if (d == Dialect::kMySql && c.type == ColumnType::kTime)
        def += " NULL";
    if (auto dflt = default_clause(d, c); !dflt.empty()) def += " DEFAULT " + dflt;
    return def;
}

// An explicit name wins. Otherwise table "users" and column "email" give "uni_users_email" or
// "idx_users_email". ensure_indexes looks indexes up by this name, so changing the scheme would
// build new indexes beside the old ones.
std::string index_name(const TableInfo& t, const ColumnInfo& c) {
    if (!c.index_name.empty()) return std::string(c.index_name);
    return std::string(has(c, kUnique) ? "uni_" : "idx_") + std::string(t.name) + "_" +
           std::string(c.column);
}

// What the database reports of one existing column.
struct Existing {
    // Lower case, with the length in parentheses where it matters and without integer display
    // widths.
    std::string type;  // normalised
    bool not_null = false;
    bool has_default = false;
};

// The three queries return the same five columns in the same order: name, type, length, nullable,
// default. The loop reads them by position, so a change to one query has to keep that order.
Result<std::map<std::string, Existing>> existing_columns(Database& db, const TableInfo& t) {
    Sql sql;
    switch (db.dialect()) {
        case Dialect::kPostgres:
            sql.text =
                "SELECT column_name, data_type, character_maximum_length, is_nullable, "
                "column_default "
                "FROM information_schema.columns WHERE table_schema = current_schema() AND "
                "table_name = ?";
            break;
        case Dialect::kMySql:
            sql.text =
                "SELECT COLUMN_NAME, COLUMN_TYPE, NULL, IS_NULLABLE, COLUMN_DEFAULT "
                "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = "
                "?";
            break;
        case Dialect::kSqlite:
            sql.text =
                "SELECT name, type, NULL, CASE WHEN \"notnull\" = 1 THEN 'NO' ELSE 'YES' END, "
                "dflt_value "
                "FROM pragma_table_info(?)";
            break;
    }
    sql.params.emplace_back(std::string(t.name));
    auto rows = db.run(sql);
    if (!rows) return Error{rows.error()};
    std::map<std::string, Existing> out;
    for (const auto& row : rows->rows) {
        Existing e;
        e.type = lower(cell_text(row[1]));
        // PostgreSQL reports the length apart from the type: "character varying" and 255 are
        // joined to "character varying(255)", the form kTypeNames holds. The other two queries
        // give NULL for the length, as their type text already includes it.
        if (db.dialect() == Dialect::kPostgres && row[2]) e.type += "(" + *row[2] + ")";
        if (db.dialect() == Dialect::kMySql) {
            // Integer display widths ("bigint(20)") carry no meaning; booleans are tinyint(1).
            static const std::string kInts[] = {"bigint", "smallint", "int"};
            for (const auto& prefix : kInts) {
                // Cuts from the bracket through the first ")" and keeps the rest, so "bigint(20)
                // unsigned" becomes "bigint unsigned".
                if (e.type.starts_with(prefix + "("))
                    e.type = prefix + e.type.substr(e.type.find(')') + 1);
            }
            // "tinyint(1)" is left alone because booleans are recognised by it; "tinyint(4)"
            // becomes "tinyint".
            if (e.type.starts_with("tinyint(") && e.type != "tinyint(1)")
                e.type = "tinyint" + e.type.substr(e.type.find(')') + 1);
        }
        e.not_null = cell_text(row[3]) == "NO";
        std::string dflt = cell_text(row[4]);
        // MariaDB reports the word NULL for a nullable column without a default, so that text
        // counts as no default, just like a missing value.
        e.has_default = row[4].has_value() && dflt != "NULL";
        out[cell_text(row[0])] = e;
    }
    return out;
}

// The type as the database reports it back, for comparison.
std::string reported_type(Dialect d, const ColumnInfo& c) {
    // PostgreSQL reports some types under other names than the ones used to create them:
    // timestamptz comes back as "timestamp with time zone".
    if (d != Dialect::kPostgres) return lower(column_type(d, c));
    return kTypeNames[static_cast<std::size_t>(c.type)].postgres_reported;
}

// MySQL stores boolean as tinyint(1) and reports it that way; comparing with "boolean" would find
// a difference on every run.
std::string expected_mysql_type(const ColumnInfo& c) {
    std::string t = lower(column_type(Dialect::kMySql, c));
    return t == "boolean" ? "tinyint(1)" : t;
}

// Compares type, nullability and whether a default exists. The default's text is not compared, so
// changing only its value does not alter an existing column.
bool differs(Dialect d, const ColumnInfo& c, const Existing& e) {
    if (is_key(c)) return false;  // keys are never altered
    std::string want = d == Dialect::kMySql ? expected_mysql_type(c) : reported_type(d, c);
    return want != e.type || has(c, kNotNull) != e.not_null ||
           !default_clause(d, c).empty() != e.has_default;
}

// Runs one statement as plain text, without preparing it, on a leased connection. Successive calls
// share no transaction: when a later one fails, the earlier changes remain, and the next migration
// compares against them.
Status run_ddl(Database& db, const std::string& sql) {
    auto lease = db.acquire();
    if (!lease) return Error{lease.error()};
    auto r = db.run_plain_on(**lease, sql);
    if (!r) return Error{r.error()};
    return {};
}

Status alter_column(Database& db, const TableInfo& t, const ColumnInfo& c, const Existing& e) {
    std::string table(t.name), col(c.column);
    if (db.dialect() == Dialect::kMySql) {
        // MODIFY states the whole column anew, so type, nullability and default change in one
        // statement.
        return run_ddl(
            db, "ALTER TABLE " + table + " MODIFY COLUMN " + column_definition(Dialect::kMySql, c));
    }
    // PostgreSQL: one change at a time, converting the stored values.
    std::string type = column_type(Dialect::kPostgres, c);
    if (reported_type(Dialect::kPostgres, c) != e.type) {
        // PostgreSQL also has to convert an existing default to the new type and refuses when it
        // cannot. The default is therefore dropped first and set again by the last statement.
        if (e.has_default) {
            if (Status s =
                    run_ddl(db, "ALTER TABLE " + table + " ALTER COLUMN " + col + " DROP DEFAULT");
                !s)
                return s;
        }
        // USING casts the stored values explicitly; without it PostgreSQL accepts only changes for
        // which it has an automatic conversion. A value that cannot be cast fails the statement
        // and ends the migration with its error.
        if (Status s = run_ddl(db, "ALTER TABLE " + table + " ALTER COLUMN " + col + " TYPE " +
                                       type + " USING " + col + "::" + type);
            !s) {
            return s;
        }
    }
    // SET NOT NULL fails while the column still holds NULLs.
    if (has(c, kNotNull) != e.not_null) {
        std::string change = has(c, kNotNull) ? " SET NOT NULL" : " DROP NOT NULL";
        if (Status s = run_ddl(db, "ALTER TABLE " + table + " ALTER COLUMN " + col + change); !s)
            return s;
    }
    // Runs whatever differed, since the type change above may have removed the default. Setting
    // the same default again changes nothing.
    std::string dflt = default_clause(Dialect::kPostgres, c);
    std::string change = dflt.empty() ? " DROP DEFAULT" : " SET DEFAULT " + dflt;
    return run_ddl(db, "ALTER TABLE " + table + " ALTER COLUMN " + col + change);
}

// The name is passed apart from `t` so that the SQLite copy can be created under a temporary name.
// The extra columns are finished definitions and follow the declared ones.
std::string create_table_sql(Dialect d, const TableInfo& t, std::string_view name,
                             const std::vector<std::string>& extra_columns = {}) {
    std::string sql = "CREATE TABLE " + std::string(name) + " (";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) sql += ", ";
        sql += column_definition(d, t.columns[i]);
    }
    for (const auto& extra : extra_columns) sql += ", " + extra;
    return sql + ")";
}

// SQLite cannot change a column in place: copy into a new table that keeps every column.
Status rebuild_sqlite_table(Database& db, const TableInfo& t,
                            const std::map<std::string, Existing>& existing) {
    std::vector<std::string> extra;
    std::string table(t.name), fresh = table + "__migrating", list;
    // Builds the column list once for both sides of INSERT ... SELECT, which keeps source and
    // target in the same order. Declared columns the old table lacks are not in the list and take
    // their default, or NULL.
    for (const auto& [name, e] : existing) {
        bool ours =
            std::any_of(t.columns.begin(), t.columns.end(),
                        [&stored = name](const ColumnInfo& c) { return c.column == stored; });
        if (!ours) extra.push_back(name + " " + e.type);
        list += (list.empty() ? "" : ", ") + name;  // every stored column is copied
    }
    // One transaction covers all four statements, because between the DROP and the RENAME no table
    // has the real name.
    auto tx = db.begin();
    for (const std::string& sql :
         {create_table_sql(Dialect::kSqlite, t, fresh, extra),
          "INSERT INTO " + fresh + " (" + list + ") SELECT " + list + " FROM " + table,
          "DROP TABLE " + table, "ALTER TABLE " + fresh + " RENAME TO " + table}) {
        if (auto r = tx.run({sql, {}}); !r) return Error{r.error()};
    }
    return tx.commit();
}

// True when the query returns at least one row. A failed query comes back as an error, not as
// false, so callers do not create something that may already exist.
Result<bool> exists(Database& db, const std::string& sql, std::vector<Value> params) {
    auto r = db.run({sql, std::move(params)});
    if (!r) return Error{r.error()};
    return !r->rows.empty();
}

Result<bool> table_exists(Database& db, const TableInfo& t) {
    // The PostgreSQL and MySQL queries look only in the current schema or database, so a table of
    // the same name elsewhere does not count.
    switch (db.dialect()) {
        case Dialect::kPostgres:
            return exists(db,
                          "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                          "current_schema() AND table_name = ?",
                          {std::string(t.name)});
        case Dialect::kMySql:
            return exists(db,
                          "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() "
                          "AND table_name = ?",
                          {std::string(t.name)});
        case Dialect::kSqlite:
            return exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {std::string(t.name)});
    }
    return false;
}

// Matches by table and index name alone. An index with that name counts as present whatever
// columns it covers.
Result<bool> index_exists(Database& db, const TableInfo& t, const std::string& index) {
    switch (db.dialect()) {
        case Dialect::kPostgres:
            return exists(db,
                          "SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND "
                          "tablename = ? AND indexname = ?",
                          {std::string(t.name), index});
        case Dialect::kMySql:
            return exists(db,
                          "SELECT 1 FROM information_schema.statistics WHERE table_schema = "
                          "DATABASE() AND table_name = ? AND index_name = ?",
                          {std::string(t.name), index});
        case Dialect::kSqlite:
            return exists(
                db,
                "SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                {std::string(t.name), index});
    }
    return false;
}

Status ensure_indexes(Database& db, const TableInfo& t) {
    for (const auto& c : t.columns) {
        // kUnique is enough to get an index; with both flags set, the single index is a unique
        // one.
        if (!has(c, kUnique) && !has(c, kIndexed)) continue;
        std::string name = index_name(t, c);
        auto found = index_exists(db, t, name);
        if (!found) return Error{found.error()};
        if (*found) continue;
        std::string kind = has(c, kUnique) ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
        // Creating a unique index fails when the column already holds duplicates; the error then
        // stops the remaining indexes too.
        if (Status s = run_ddl(db, kind + name + " ON " + std::string(t.name) + " (" +
                                       std::string(c.column) + ")");
            !s) {
            return s;
        }
    }
    return {};
}

// Goes through the declared columns only, so a column that exists just in the database is kept.
Status update_columns(Database& db, const TableInfo& t) {
    auto existing = existing_columns(db, t);
    if (!existing) return Error{existing.error()};
    if (db.dialect() == Dialect::kSqlite) {
        // One missing or different column is enough for a rebuild, and a single rebuild settles
        // all differences at once.
        bool changed = std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnInfo& c) {
            auto it = existing->find(std::string(c.column));
            return it == existing->end() || differs(Dialect::kSqlite, c, it->second);
        });
        return changed ? rebuild_sqlite_table(db, t, *existing) : Status{};
    }
    for (const auto& c : t.columns) {
        auto it = existing->find(std::string(c.column));
        if (it == existing->end()) {
            // On PostgreSQL a new NOT NULL column needs a default once the table has rows, because
            // those rows must get a value.
            std::string add = "ALTER TABLE " + std::string(t.name) + " ADD COLUMN " +
                              column_definition(db.dialect(), c);
            if (Status s = run_ddl(db, add); !s) return s;
        } else if (differs(db.dialect(), c, it->second)) {
            if (Status s = alter_column(db, t, c, it->second); !s) return s;
        }
    }
    return {};
}

}  // namespace

// Gives the type as written in DDL; comparisons go through reported_type or expected_mysql_type. A
// kText column with kBounded is varchar(255) on MySQL and stays text on the other two.
std::string column_type(Dialect d, const ColumnInfo& c) {
    const TypeNames& names = kTypeNames[static_cast<std::size_t>(c.type)];
    switch (d) {
        case Dialect::kPostgres:
            return names.postgres;
        case Dialect::kMySql:
            // A unique index needs a bounded length on MySQL.
            return c.type == ColumnType::kText && has(c, kBounded) ? "varchar(255)" : names.mysql;
        case Dialect::kSqlite:
            return names.sqlite;
    }
    return "";
}

Status migrate_table(Database& db, const TableInfo& t) {
    auto found = table_exists(db, t);
    if (!found) return Error{found.error()};
    // A new table is built from the same definitions, so it skips the comparison and goes straight
    // to its indexes.
    Status columns =
        *found ? update_columns(db, t) : run_ddl(db, create_table_sql(db.dialect(), t, t.name));
    if (!columns) return columns;
    return ensure_indexes(db, t);
}

// A plain INSERT with fixed ids and no conflict clause, meant for a table that does not hold these
// ids yet. Returns the number of rows inserted.
Result<std::int64_t> insert_default_main_roles(Database& db) {
    struct Row {
        std::int64_t id;
        const char* nama;
        const char* value;
        bool aktif;
    };
    static constexpr Row kRows[] = {
        {1, "Web Admin", "web-admin", false},      {2, "Web Staff", "web-staff", false},
        {3, "Web Finance", "web-finance", false},  {4, "Vendor Properti", "owner-produk", false},
        {5, "Vendor Layanan", "owner-jasa", true}, {6, "User", "user", true},
    };
    Sql sql{"INSERT INTO m_role_utama (id, nama, value, ket, aktif) VALUES ", {}};
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        // Adds one group of placeholders per row, with a comma before all but the first. Six rows
        // of five values make 30 parameters, pushed in the order of the column list above.
        sql.text += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        const Row& r = kRows[i];
        sql.params.insert(sql.params.end(),
                          {Value{r.id}, Value{std::string(r.nama)}, Value{std::string(r.value)},
                           Value{std::string()}, Value{r.aktif}});
    }
    auto inserted = db.run(sql);
    if (!inserted) return Error{inserted.error()};
    // With 6 as the largest id, the sequence is set to 6 and the next insert gets 7. MySQL and
    // SQLite move their counters themselves when an explicit id is inserted.
    if (db.dialect() == Dialect::kPostgres) {
        // Explicit ids leave the sequence behind; move it past them so later inserts succeed.
        auto moved =
            db.run({"SELECT setval(pg_get_serial_sequence('m_role_utama', 'id'), "
                    "(SELECT MAX(id) FROM m_role_utama))",
                    {}});
        // The rows are already inserted at this point; the error concerns only the sequence.
        if (!moved) return Error{moved.error()};
    }
    return inserted->affected;
}

}  // namespace lw::store
