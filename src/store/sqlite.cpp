// SQLite, the embedded default: one file, WAL journal, statements kept prepared.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "json/writer.hpp"
#include "store/connection.hpp"

namespace lw::store {

namespace {

using Clock = std::chrono::steady_clock;

// Virtual machine steps between two looks at the clock.
constexpr int kStepsPerClockCheck = 1000;

// One session on one database handle. execute() uses cached statements, while a separate statement
// in rows_ serves a long read in batches. Both run under deadline_, which is set before stepping
// and read by the progress handler.
class SqliteConnection final : public Connection {
  public:
    // Takes over `db`, which the destructor closes. The handler is given `this`, so the object
    // must stay at one address. The busy timeout covers waits for another connection's lock, when
    // no steps run to trigger the clock check.
    SqliteConnection(sqlite3* db, std::chrono::milliseconds limit) : db_(db), limit_(limit) {
        sqlite3_busy_timeout(db_, static_cast<int>(limit.count()));
        sqlite3_progress_handler(db_, kStepsPerClockCheck, &SqliteConnection::past_deadline, this);
    }
    ~SqliteConnection() override {
        close_rows();
        // Statements go before the handle: sqlite3_close_v2 would otherwise keep the database open
        // until the last of them is finalized.
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    // An interrupted statement leaves the session usable.
    bool broken() const override { return false; }
    bool timed_out() const override { return false; }
    Status reconnect() override { return {}; }

    Result<QueryResult> execute_plain(const std::string& sql) override {
        deadline_ = Clock::now() + limit_;
        char* message = nullptr;
        if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
            // The message is copied into `text` before sqlite3_free releases it.
            std::string text = rc == SQLITE_INTERRUPT ? out_of_time()
                               : message              ? message
                                                      : sqlite3_errmsg(db_);
            sqlite3_free(message);
            return fail(text);
        }
        QueryResult out;
        out.affected = sqlite3_changes(db_);
        return out;
    }

    Result<QueryResult> execute(const std::string& sql, std::span<const Value> params) override {
        deadline_ = Clock::now() + limit_;
        auto prepared = statement(sql);
        if (!prepared) return Error{prepared.error()};
        sqlite3_stmt* stmt = *prepared;
        // A statement already stepped rejects new bindings until it is reset, and a reset keeps
        // the old ones. Clearing them makes a placeholder without a value NULL instead of the
        // previous call's value.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (Status bound = bind_all(stmt, params); !bound) return Error{bound.error()};
        QueryResult out = column_names(stmt);
        if (Status stepped = step_rows(stmt, out, SIZE_MAX); !stepped) {
            sqlite3_reset(stmt);
            return Error{stepped.error()};
        }
        // Both numbers belong to the connection, not the statement: after a SELECT they still tell
        // of an earlier write.
        out.affected = sqlite3_changes(db_);
        out.inserted_id = sqlite3_last_insert_rowid(db_);
        sqlite3_reset(stmt);
        return out;
    }

    // The read has its own statement, not a cached one: a cached text may run meanwhile.
    Result<QueryResult> open_rows(const std::string& sql, std::span<const Value> params) override {
        // One read at a time: opening a new one ends the former. No row is fetched here;
        // take_rows() does the stepping.
        close_rows();
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), 0, &rows_,
                               nullptr) != SQLITE_OK) {
            // Copied first, because finalizing in close_rows() may replace the handle's error
            // message.
            std::string message = sqlite3_errmsg(db_);
            close_rows();
            return fail(message);
        }
        if (Status bound = bind_all(rows_, params); !bound) {
            close_rows();
            return Error{bound.error()};
        }
        return column_names(rows_);
    }

    Result<QueryResult> take_rows(std::size_t count) override {
        if (!rows_) return fail("no read is open");
        // The time limit starts afresh with each batch, so the caller's pauses between batches do
        // not count.
        deadline_ = Clock::now() + limit_;
        QueryResult out = column_names(rows_);
        // Stepping a finished statement would start it again.
        if (rows_done_) return out;
        if (Status stepped = step_rows(rows_, out, count); !stepped) return Error{stepped.error()};
        // A short batch means the end was reached. With 5 rows and a count of 2 the batches hold
        // 2, 2 and 1, and the last sets the flag; with 4 rows it takes a third, empty batch.
        rows_done_ = out.rows.size() < count;
        return out;
    }

    void close_rows() override {
        sqlite3_finalize(rows_);  // harmless on nullptr
        rows_ = nullptr;
        rows_done_ = false;
    }

  private:
    static QueryResult column_names(sqlite3_stmt* stmt) {
        QueryResult out;
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) out.columns.emplace_back(sqlite3_column_name(stmt, c));
        return out;
    }

    Status bind_all(sqlite3_stmt* stmt, std::span<const Value> params) {
        // SQLite numbers placeholders from 1, so params[0] goes to index 1. A value beyond the
        // last placeholder fails.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (bind(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK)
                return fail(sqlite3_errmsg(db_));
        }
        return {};
    }

    // Steps `stmt` for at most `limit` more rows into `out`.
    Status step_rows(sqlite3_stmt* stmt, QueryResult& out, std::size_t limit) {
        // `out` must come from column_names() for the same statement, as its column count sets the
        // width of the rows.
        auto columns = out.columns.size();
        while (out.rows.size() < limit) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW)
                return fail(rc == SQLITE_INTERRUPT ? out_of_time() : sqlite3_errmsg(db_));
            std::vector<Cell> row;
            row.reserve(columns);
            for (std::size_t c = 0; c < columns; ++c)
                row.push_back(read_cell(stmt, static_cast<int>(c)));
            out.rows.push_back(std::move(row));
        }
        return {};
    }

    // SQLite calls this from within a running statement, on the same thread. A non-zero return
    // stops the statement, which then reports SQLITE_INTERRUPT.
    static int past_deadline(void* self) {
        return Clock::now() > static_cast<SqliteConnection*>(self)->deadline_ ? 1 : 0;
    }

    std::string out_of_time() const {
        return "the statement did not finish within " + std::to_string(limit_.count()) + " ms";
    }

    // Cells other than NULL become text whatever their storage class: integer 42 gives "42", and a
    // true bound as 1 gives "1".
    static Cell read_cell(sqlite3_stmt* stmt, int c) {
        switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_NULL:
                return std::nullopt;
            case SQLITE_INTEGER:
                return std::to_string(sqlite3_column_int64(stmt, c));
            case SQLITE_FLOAT:
                return json::format_number(sqlite3_column_double(stmt, c));
            default: {
                // The pointer is fetched before the size, the order SQLite advises, and is null
                // for an empty blob. The explicit length keeps zero bytes inside the value.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
                return std::string(text ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            }
        }
    }

    static int bind(sqlite3_stmt* stmt, int index, const Value& v) {
        struct Visitor {
            sqlite3_stmt* stmt;
            int i;
            int operator()(Null) const { return sqlite3_bind_null(stmt, i); }
            int operator()(const std::string& s) const {
                // SQLITE_TRANSIENT makes SQLite copy the bytes. An open read is stepped after
                // open_rows() has returned, and the formatted time below is a temporary.
                return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            }
            int operator()(std::int64_t n) const { return sqlite3_bind_int64(stmt, i, n); }
            int operator()(std::uint64_t n) const {
                // SQLite integers are signed: values above 2^63 - 1 keep their bits, so 2^64 - 1
                // is stored as -1.
                return sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(n));
            }
            int operator()(double d) const { return sqlite3_bind_double(stmt, i, d); }
            int operator()(bool b) const { return sqlite3_bind_int(stmt, i, b ? 1 : 0); }
            int operator()(Instant t) const { return (*this)(format_sql_utc(t, 6)); }
        };
        return std::visit(Visitor{stmt, index}, v);
    }

    // The cache is keyed on the exact text and kept until the destructor runs. Values belong in
    // placeholders, as literals in the text would add an entry for each different value.
    Result<sqlite3_stmt*> statement(const std::string& sql) {
        if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            return fail(sqlite3_errmsg(db_));
        }
        statements_.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* db_;
    std::chrono::milliseconds limit_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    sqlite3_stmt* rows_ = nullptr;  // the open read, if any
    bool rows_done_ = false;
};

}  // namespace

Result<std::unique_ptr<Connection>> connect_sqlite(const ConnectOptions& options) {
    if (options.database.empty()) return fail("no database file named (MAIN_DB_NAME)");
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(options.database.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the message and must be closed.
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return fail(message);
    }
    auto conn = std::make_unique<SqliteConnection>(db, options.statement_timeout);
    // In WAL mode readers and a writer do not block each other. NORMAL syncs at checkpoints rather
    // than at each commit: a power cut may lose the latest commits but leaves the file consistent.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (auto r = conn->execute_plain(pragma); !r) return Error{r.error()};
    }
    return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace lw::store
