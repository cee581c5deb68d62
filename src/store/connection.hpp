#pragma once
// One database session. Statements are prepared once per connection and cached by text.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/value.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace lw::store {

// One statement of a batch: text with the dialect's placeholders, and its bound values.
struct Statement {
    const std::string& text;
    std::span<const Value> params;
};

class Connection {
  public:
    virtual ~Connection() = default;
    // Runs one statement (placeholders already in the dialect's form) with bound values.
    virtual Result<QueryResult> execute(const std::string& sql, std::span<const Value> params) = 0;
    // Runs each statement as execute() would, one result each, in order; a failed statement
    // does not stop the later ones. Drivers that can send them in one round trip do so; the
    // others run them one after another.
    virtual std::vector<Result<QueryResult>> execute_together(std::span<const Statement> batch);
    // Runs a statement without parameters and without preparing it (BEGIN, DDL...).
    virtual Result<QueryResult> execute_plain(const std::string& sql) = 0;

    // A read whose rows are taken a few at a time, so that no more than those are held:
    // open_rows starts it (the columns come back, no rows), take_rows gives up to `count`
    // rows (fewer at the end), close_rows ends it. Other statements may run on the
    // connection between takes; at most one such read is open per connection.
    virtual Result<QueryResult> open_rows(const std::string& sql,
                                          std::span<const Value> params) = 0;
    virtual Result<QueryResult> take_rows(std::size_t count) = 0;
    virtual void close_rows() = 0;
    // The same three as coroutines. Where the driver awaits (awaits() is true) they never
    // block the thread when it may not block; the others block, so the caller runs them on a
    // thread that may.
    virtual bool awaits() const { return false; }
    virtual Awaitable<Result<QueryResult>> co_execute(const std::string& sql,
                                                      std::span<const Value> params);
    virtual Awaitable<std::vector<Result<QueryResult>>> co_execute_together(
        std::span<const Statement> batch);
    virtual Awaitable<Result<QueryResult>> co_execute_plain(const std::string& sql);
    // The connection goes back to its pool: what it keeps only while in use is let go.
    virtual void park() {}

    // True once the link to the server is lost; the pool then reopens it.
    virtual bool broken() const = 0;
    // True when the last statement was given up at the time limit. The session is broken
    // too, but the statement must not be sent again: the server may still have done it.
    virtual bool timed_out() const = 0;
    // Reconnects a broken session; prepared statements are dropped.
    virtual Status reconnect() = 0;
};

// Connection parameters after the settings have been interpreted.
struct ConnectOptions {
    std::string host;  // TCP host, or a socket directory/path
    std::string port;
    std::string user;
    std::string password;
    std::string database;     // database name, or the file for SQLite
    std::string unix_socket;  // MySQL socket path
    std::string time_zone;    // PostgreSQL session zone, empty for none
    // PostgreSQL: statements prepared once per session under a name; false sends each
    // unnamed (a pooler in transaction mode may give every transaction another session).
    bool prepared = true;
    std::chrono::seconds connect_timeout{5};
    // How long one statement may take before it is given up; also bounds lock waits.
    std::chrono::milliseconds statement_timeout{std::chrono::seconds(30)};
};

Result<std::unique_ptr<Connection>> connect_postgres(const ConnectOptions& options);
Result<std::unique_ptr<Connection>> connect_mysql(const ConnectOptions& options);
Result<std::unique_ptr<Connection>> connect_sqlite(const ConnectOptions& options);

}  // namespace lw::store
