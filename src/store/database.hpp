#pragma once
// The database handle: a pool of connections, statement logging and transactions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/connect_backoff.hpp"
#include "store/connection.hpp"
#include "store/value.hpp"
#include "util/async.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace lw::store {

// A statement with '?' placeholders and its bound values.
struct Sql {
    std::string text;
    std::vector<Value> params;
};

// '?' placeholders in the dialect's form ($1, $2 ... on PostgreSQL).
std::string placeholders_for(Dialect dialect, const std::string& text);

class Database;

// Told of every statement's outcome (the metrics count them); none unless set at start-up.
using StatementHook = void (*)(Dialect dialect, bool failed);
void set_statement_hook(StatementHook hook);

// The pool as it is now: connections allowed, leased out, and requests waiting for one.
struct PoolState {
    int size = 0;
    int in_use = 0;
    int waiting = 0;
    // Connections opened or reopened since start, and how many of those attempts failed.
    std::uint64_t connect_attempts = 0;
    std::uint64_t connect_failures = 0;
};

class Lease {
  public:
    Lease(Database* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

  private:
    Database* db_;
    std::unique_ptr<Connection> conn_;
};

// One open transaction on one connection. If BEGIN failed, every statement fails. Its
// statements are logged under the id of the request that began it.
class Transaction {
  public:
    Transaction(Database& db, Result<Lease> lease, Status begun, std::string request_id = {});
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<QueryResult> run(const Sql& sql);
    Status commit();
    void rollback();  // its own failure is ignored
    // The same three awaited.
    Awaitable<Result<QueryResult>> co_run(const Sql& sql);
    Awaitable<Status> co_commit();
    Awaitable<void> co_rollback();
    bool open() const { return open_; }
    Dialect dialect() const;

  private:
    Error closed() const;
    Database* db_;
    std::optional<Lease> lease_;
    std::string failure_;
    bool open_ = false;
    std::string request_id_;
};

// Why open_rows refused: half the pool already serves large reads, kept for the rest.
inline constexpr const char* kRowStreamsBusy = "every connection for large reads is in use";

// A read too large to hold at once, taken a chunk at a time on a connection it keeps until
// it ends. Other statements (the records a chunk embeds) run on the same connection between
// chunks, so they read the same data where the database keeps one view for the read.
class RowStream {
  public:
    RowStream(Database& db, Lease lease, std::string text)
        : db_(&db), lease_(std::move(lease)), text_(std::move(text)) {}
    RowStream(RowStream&&) = default;
    ~RowStream();

    // Up to `count` more rows; fewer means the read has ended.
    Result<QueryResult> next(std::size_t count);
    std::vector<Result<QueryResult>> run_together(std::span<const Sql> batch);
    Awaitable<std::vector<Result<QueryResult>>> co_run_together(std::span<const Sql> batch);
    Dialect dialect() const;

  private:
    Database* db_;
    std::optional<Lease> lease_;
    std::string text_;  // for the statement log
};

class Database {
  public:
    using Factory = std::function<Result<std::unique_ptr<Connection>>()>;

    // Opens the first connection (a round trip) and keeps the factory for more. A request
    // waits at most `wait_limit` for a pooled connection. While the database cannot be
    // reached, connection attempts are spaced out up to `reconnect_cap` (see ConnectBackoff).
    static Result<std::shared_ptr<Database>> open(
        Dialect dialect, Factory factory, int pool_size, bool debug,
        std::chrono::milliseconds wait_limit = std::chrono::seconds(30),
        std::chrono::milliseconds reconnect_cap = std::chrono::seconds(1));

    Dialect dialect() const { return dialect_; }
    bool debug() const { return debug_; }

    // Runs one statement on a pooled connection; a lost link is reopened and tried once more,
    // a statement that ran out of time is not.
    Result<QueryResult> run(const Sql& sql);
    // Runs read statements on one pooled connection, sent together where the driver can:
    // one result per statement, in order. A lost link is reopened and the batch tried once
    // more only when none of its statements succeeded.
    std::vector<Result<QueryResult>> run_together(std::span<const Sql> batch);
    // The same two awaited: the thread serves others while the database works. A driver that
    // can only block runs on this database's own threads. The statement log names
    // `request_id` (a coroutine has no thread of its own to find it on).
    Awaitable<Result<QueryResult>> co_run(const Sql& sql, std::string_view request_id = {});
    Awaitable<std::vector<Result<QueryResult>>> co_run_together(std::span<const Sql> batch,
                                                                std::string_view request_id = {});
    Transaction begin();
    Awaitable<Transaction> co_begin(std::string_view request_id = {});
    // Starts a read taken a chunk at a time (see RowStream). Such reads hold their connection
    // while the answer is written to the client, so they may take at most half the pool:
    // past that, kRowStreamsBusy.
    Result<RowStream> open_rows(const Sql& sql);

    // Runs `sql` on `conn`, with logging; marks and reopens broken links.
    Result<QueryResult> run_on(Connection& conn, const Sql& sql);
    Result<QueryResult> run_plain_on(Connection& conn, const std::string& sql);

    // A pooled connection; those who wait are served in order of arrival.
    Result<Lease> acquire();
    Awaitable<Result<Lease>> co_acquire();
    void release(std::unique_ptr<Connection> conn);
    PoolState pool_state();

  private:
    friend class RowStream;
    friend class Transaction;
    // How a statement is sent: prepared with its values, or as plain text (BEGIN, COMMIT).
    enum class Form { kPrepared, kPlain };
    Database(Dialect dialect, Factory factory, int pool_size, bool debug,
             std::chrono::milliseconds wait_limit, std::chrono::milliseconds reconnect_cap)
        : dialect_(dialect),
          factory_(std::move(factory)),
          max_(pool_size),
          debug_(debug),
          wait_limit_(wait_limit),
          backoff_(reconnect_cap) {}
    struct Waiter;
    bool take_free(std::unique_ptr<Connection>& conn, bool& open_slot);
    Awaitable<void> wait_turn(std::shared_ptr<Waiter> waiter);
    // Runs `step` here where the thread may block, else on this database's threads (nullopt
    // when their queue is full).
    template <class T>
    Awaitable<std::optional<T>> off_thread(std::function<T()> step);
    WorkPool& blocking_pool();
    Awaitable<bool> co_reconnect(Connection& conn);
    // A connection attempt that ConnectBackoff allowed, its outcome told to it.
    Result<std::unique_ptr<Connection>> open_connection();
    bool reconnect_connection(Connection& conn);
    // Counts an attempt and tells the backoff; `failure` is empty for a success.
    void note_attempt(const std::string& failure);
    // Back into the pool (or to the next in line); a broken or given-up one is dropped.
    void put_back(std::unique_ptr<Connection> conn);
    Awaitable<Result<QueryResult>> co_execute_on(Connection& conn, const std::string& text,
                                                 std::span<const Value> params,
                                                 std::string_view request_id,
                                                 Form form = Form::kPrepared);
    Awaitable<std::vector<Result<QueryResult>>> co_statements_on(
        Connection& conn, const std::vector<std::string>& texts,
        std::span<const Statement> statements, std::string_view request_id);
    template <class Execute>
    Result<QueryResult> timed(const std::string& sql, Execute execute) const;
    // Logs a statement that began at `start` and tells the statement hook. The log names
    // `request_id`, or the request this thread serves.
    void note(const std::string& sql, std::chrono::steady_clock::time_point start,
              const Result<QueryResult>& result, std::string_view request_id = {}) const;
    void log(const std::string& sql, double ms, const Result<QueryResult>& result,
             std::string_view request_id) const;

    Dialect dialect_;
    Factory factory_;
    int max_;
    bool debug_;
    std::chrono::milliseconds wait_limit_;
    ConnectBackoff backoff_;
    std::atomic<std::uint64_t> connect_attempts_{0};
    std::atomic<std::uint64_t> connect_failures_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    int open_count_ = 0;
    int row_streams_ = 0;
    std::once_flag blocking_started_;
    std::optional<WorkPool> blocking_;  // last: its threads end before the rest goes
};

inline Dialect Transaction::dialect() const {
    return db_->dialect();
}

// The database as one request's statement runner: what it runs is logged under the request.
struct RequestDatabase {
    Database& db;
    std::string_view request_id;

    Awaitable<Result<QueryResult>> co_run(const Sql& sql) const {
        return db.co_run(sql, request_id);
    }
    Awaitable<std::vector<Result<QueryResult>>> co_run_together(std::span<const Sql> batch) const {
        return db.co_run_together(batch, request_id);
    }
    Awaitable<Transaction> co_begin() const { return db.co_begin(request_id); }
    Dialect dialect() const { return db.dialect(); }
};

inline Dialect RowStream::dialect() const {
    return db_->dialect();
}

}  // namespace lw::store
