#include "store/database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "log/lines.hpp"

namespace lw::store {

namespace {

constexpr double kSlowStatementMs = 200;

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

const char* begin_statement(Dialect d) {
    // SQLite takes the write lock at once, so a read-then-write transaction cannot deadlock.
    return d == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
}

}  // namespace

std::string placeholders_for(Dialect dialect, const std::string& text) {
    if (dialect != Dialect::kPostgres) return text;
    std::string out;
    out.reserve(text.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

std::atomic<StatementHook> statement_hook{nullptr};

}  // namespace

void set_statement_hook(StatementHook hook) {
    statement_hook = hook;
}

std::vector<Result<QueryResult>> Connection::execute_together(std::span<const Statement> batch) {
    std::vector<Result<QueryResult>> results;
    results.reserve(batch.size());
    for (const auto& statement : batch)
        results.push_back(execute(statement.text, statement.params));
    return results;
}

Lease::~Lease() {
    if (conn_ && db_) db_->release(std::move(conn_));
}

Result<std::shared_ptr<Database>> Database::open(Dialect dialect, Factory factory, int pool_size,
                                                 bool debug, std::chrono::milliseconds wait_limit) {
    auto first = factory();
    if (!first) return Error{first.error()};
    std::shared_ptr<Database> db(
        new Database(dialect, std::move(factory), std::max(1, pool_size), debug, wait_limit));
    db->open_count_ = 1;
    db->idle_.push_back(std::move(*first));
    return db;
}

Result<Lease> Database::acquire() {
    std::unique_lock lock(mutex_);
    // Every connection may be stuck on a frozen server; their statements end within the
    // limit, so waiting longer than that would only pile requests up.
    ++waiting_;
    bool free = available_.wait_for(lock, wait_limit_,
                                    [&] { return !idle_.empty() || open_count_ < max_; });
    --waiting_;
    if (!free) {
        return fail("no database connection became free within " +
                    std::to_string(wait_limit_.count()) + " ms");
    }
    if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
    }
    ++open_count_;
    lock.unlock();
    auto conn = factory_();
    if (!conn) {
        std::lock_guard relock(mutex_);
        --open_count_;
        available_.notify_one();
        return Error{conn.error()};
    }
    return Lease(this, std::move(*conn));
}

void Database::release(std::unique_ptr<Connection> conn) {
    // Mend a lost link before taking the lock, so other requests are not held up by it. A
    // session that ran out of time is closed instead: the server may be frozen, and this
    // request should not wait for a reconnection on top of its own time limit.
    bool usable = conn && !conn->timed_out() && (!conn->broken() || conn->reconnect());
    if (!usable) conn.reset();
    std::lock_guard lock(mutex_);
    if (usable) {
        idle_.push_back(std::move(conn));
    } else {
        --open_count_;  // a later acquire opens a fresh one
    }
    available_.notify_one();
}

PoolState Database::pool_state() {
    std::lock_guard lock(mutex_);
    return {max_, open_count_ - static_cast<int>(idle_.size()), waiting_};
}

void Database::log(const std::string& sql, double ms, const Result<QueryResult>& result) const {
    bool slow = ms > kSlowStatementMs;
    if (!debug_ && result.ok() && !slow) return;
    // Bound values are never written: some of them are passwords and tokens.
    long long rows =
        result.ok()
            ? static_cast<long long>(result->rows.empty() ? result->affected : result->rows.size())
            : 0;
    std::string line;
    if (log::json_lines()) {
        log::JsonLine json(!result.ok() ? "error" : slow ? "warn" : "debug");
        json::Writer& fields = json.fields();
        fields.key("statement").string(sql);
        fields.key("duration_ms").number(ms);
        fields.key("rows").number(static_cast<std::int64_t>(rows));
        if (slow) fields.key("slow").boolean(true);
        if (!result.ok()) fields.key("error").string(result.error());
        line = json.finish();
    } else {
        char head[96];
        std::snprintf(head, sizeof head, "[SQL] %.3fms [rows:%lld]%s ", ms, rows,
                      slow ? " SLOW" : "");
        line = head + sql;
        if (!result.ok()) line = "[SQL] error: " + result.error() + " | " + line.substr(6);
    }
    std::lock_guard lock(log_mutex());
    std::cout << line << std::endl;
}

template <class Execute>
Result<QueryResult> Database::timed(const std::string& sql, Execute execute) const {
    auto start = std::chrono::steady_clock::now();
    auto result = execute();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log(sql, ms, result);
    if (auto hook = statement_hook.load(std::memory_order_relaxed)) hook(dialect_, !result.ok());
    return result;
}

Result<QueryResult> Database::run_on(Connection& conn, const Sql& sql) {
    std::string text = placeholders_for(dialect_, sql.text);
    return timed(text, [&] { return conn.execute(text, sql.params); });
}

Result<QueryResult> Database::run_plain_on(Connection& conn, const std::string& sql) {
    return timed(sql, [&] { return conn.execute_plain(sql); });
}

Result<QueryResult> Database::run(const Sql& sql) {
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease) return Error{lease.error()};
        auto result = run_on(**lease, sql);
        if (result.ok() || !(*lease)->broken() || (*lease)->timed_out() || attempt > 0)
            return result;
        // The link was lost (a server restart): reopen it and try once more.
        if (!(*lease)->reconnect()) return result;
    }
}

namespace {

// The statements in the dialect's placeholder form, and views of them for the connection.
struct BatchTexts {
    std::vector<std::string> texts;
    std::vector<Statement> statements;

    BatchTexts(Dialect dialect, std::span<const Sql> batch) {
        texts.reserve(batch.size());
        statements.reserve(batch.size());
        for (const auto& sql : batch) {
            texts.push_back(placeholders_for(dialect, sql.text));
            statements.push_back({texts.back(), sql.params});
        }
    }
};

}  // namespace

std::vector<Result<QueryResult>> Database::run_statements_on(
    Connection& conn, const std::vector<std::string>& texts,
    std::span<const Statement> statements) {
    auto start = std::chrono::steady_clock::now();
    auto results = conn.execute_together(statements);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto hook = statement_hook.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < results.size(); ++i) {
        log(texts[i], ms, results[i]);
        if (hook) hook(dialect_, !results[i].ok());
    }
    return results;
}

std::vector<Result<QueryResult>> Database::run_together_on(Connection& conn,
                                                           std::span<const Sql> batch) {
    BatchTexts texts(dialect_, batch);
    return run_statements_on(conn, texts.texts, texts.statements);
}

std::vector<Result<QueryResult>> Database::run_together(std::span<const Sql> batch) {
    BatchTexts texts(dialect_, batch);
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease) return std::vector<Result<QueryResult>>(batch.size(), Error{lease.error()});
        auto results = run_statements_on(**lease, texts.texts, texts.statements);
        // Tried again only when nothing came back: a batch is never resent half-way.
        bool none_ok =
            std::none_of(results.begin(), results.end(), [](const auto& r) { return r.ok(); });
        if (!none_ok || !(*lease)->broken() || (*lease)->timed_out() || attempt > 0 ||
            !(*lease)->reconnect())
            return results;
    }
}

Result<RowStream> Database::open_rows(const Sql& sql) {
    {
        std::lock_guard lock(mutex_);
        if (row_streams_ >= std::max(1, max_ / 2)) return fail(kRowStreamsBusy);
        ++row_streams_;
    }
    auto refused = [this](std::string text) {
        std::lock_guard lock(mutex_);
        --row_streams_;
        return Error{std::move(text)};
    };
    std::string text = placeholders_for(dialect_, sql.text);
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease) return refused(lease.error());
        auto opened = timed(text, [&] { return (*lease)->open_rows(text, sql.params); });
        if (opened) return RowStream(*this, std::move(*lease), std::move(text));
        if (!(*lease)->broken() || (*lease)->timed_out() || attempt > 0 || !(*lease)->reconnect())
            return refused(opened.error());
    }
}

RowStream::~RowStream() {
    if (!lease_ || !*lease_) return;  // moved from
    (*lease_)->close_rows();
    lease_.reset();
    std::lock_guard lock(db_->mutex_);
    --db_->row_streams_;
}

Result<QueryResult> RowStream::next(std::size_t count) {
    return db_->timed(text_, [&] { return (*lease_)->take_rows(count); });
}

std::vector<Result<QueryResult>> RowStream::run_together(std::span<const Sql> batch) {
    return db_->run_together_on(**lease_, batch);
}

Transaction Database::begin() {
    auto lease = acquire();
    Status begun;
    if (lease) {
        auto r = run_plain_on(**lease, begin_statement(dialect_));
        if (!r && (*lease)->broken() && !(*lease)->timed_out() && (*lease)->reconnect())
            r = run_plain_on(**lease, begin_statement(dialect_));
        if (!r) begun = Error{r.error()};
    }
    return Transaction(*this, std::move(lease), begun);
}

Transaction::Transaction(Database& db, Result<Lease> lease, Status begun) : db_(&db) {
    if (!lease) {
        failure_ = lease.error();
        return;
    }
    lease_.emplace(std::move(*lease));
    if (!begun) {
        failure_ = begun.error();
        return;
    }
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) rollback();
}

Error Transaction::closed() const {
    return Error{failure_.empty() ? "transaction has already been committed or rolled back"
                                  : failure_};
}

Result<QueryResult> Transaction::run(const Sql& sql) {
    if (!open_) return closed();
    return db_->run_on(**lease_, sql);
}

Status Transaction::commit() {
    if (!open_) return closed();
    open_ = false;
    auto r = db_->run_plain_on(**lease_, "COMMIT");
    if (!r) {
        (void)db_->run_plain_on(**lease_, "ROLLBACK");
        return Error{r.error()};
    }
    return {};
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    (void)db_->run_plain_on(**lease_, "ROLLBACK");
}

}  // namespace lw::store
