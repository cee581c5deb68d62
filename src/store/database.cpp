/*
 * Lends database connections from a bounded pool and runs statements, batches, transactions and
 * chunked reads on them. A statement goes from co_run to co_acquire, which finds an idle
 * connection, room to open one or a place in the queue, then to co_execute_on; when the Lease
 * ends, release and put_back return the connection or pass it to the next waiter. open_count_
 * covers open connections and room reserved for new ones, so whoever takes room must end with a
 * lease or with release(nullptr). Once the pool is shared, that count, idle_ and waiters_ change
 * only under mutex_. Most blocking methods just wrap their awaited twin in run_blocking.
 */
#include "store/database.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/lines.hpp"

namespace lw::store {

namespace {

// The test is strict: a statement of exactly 200 ms is not slow.
constexpr double kSlowStatementMs = 200;
// Returned when the database's own threads cannot take a job, so the work was never started.
constexpr const char* kDatabaseBusy = "every database thread is busy";

// Shared by all Database objects, so lines from two pools cannot mix on standard output. A static
// inside a function is built at first use, whatever the order of start-up.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

const char* begin_statement(Dialect d) {
    // SQLite takes the write lock at once, so a read-then-write transaction cannot deadlock.
    return d == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
}

}  // namespace

// Numbers each ? outside single quotes from 1 upwards: "a = ? AND b = '?' AND c = ?" becomes "a =
// $1 AND b = '?' AND c = $2". The order of the bound values must therefore follow the order of the
// marks in the text.
std::string placeholders_for(Dialect dialect, const std::string& text) {
    if (dialect != Dialect::kPostgres) return text;
    std::string out;
    out.reserve(text.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char c : text) {
        // A doubled quote inside a literal flips the flag twice, so 'it''s ?' still counts as
        // quoted at the question mark.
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

// Atomic because statements may finish on several threads while the hook is read.
std::atomic<StatementHook> statement_hook{nullptr};

}  // namespace

void set_statement_hook(StatementHook hook) {
    statement_hook = hook;
}

// Runs the statements one after another and goes on after a failure, so result i always belongs to
// statement i.
std::vector<Result<QueryResult>> Connection::execute_together(std::span<const Statement> batch) {
    std::vector<Result<QueryResult>> results;
    results.reserve(batch.size());
    for (const auto& statement : batch)
        results.push_back(execute(statement.text, statement.params));
    return results;
}

// Calls execute directly, so the thread is held until the statement ends. co_execute_on and
// co_statements_on check awaits() or blocking_allowed() before they take the awaited path.
Awaitable<Result<QueryResult>> Connection::co_execute(const std::string& sql,
                                                      std::span<const Value> params) {
    co_return execute(sql, params);
}

Awaitable<std::vector<Result<QueryResult>>> Connection::co_execute_together(
    std::span<const Statement> batch) {
    std::vector<Result<QueryResult>> results;
    results.reserve(batch.size());
    for (const auto& statement : batch) {
        auto result = co_await co_execute(statement.text, statement.params);
        results.push_back(std::move(result));
    }
    co_return results;
}

Awaitable<Result<QueryResult>> Connection::co_execute_plain(const std::string& sql) {
    co_return execute_plain(sql);
}

// A moved-from lease has a null conn_, so a connection is given back once only. db_ is a plain
// pointer: the Database must outlive its leases.
Lease::~Lease() {
    if (conn_ && db_) db_->release(std::move(conn_));
}

// The first connection is made before the pool exists, so a failure to connect is returned to the
// caller and no Database is built. A pool size of zero or less becomes 1.
Result<std::shared_ptr<Database>> Database::open(Dialect dialect, Factory factory, int pool_size,
                                                 bool debug, std::chrono::milliseconds wait_limit,
                                                 std::chrono::milliseconds reconnect_cap) {
    auto first = factory();
    if (!first) return Error{first.error()};
    std::shared_ptr<Database> db(new Database(dialect, std::move(factory), std::max(1, pool_size),
                                              debug, wait_limit, reconnect_cap));
    // The factory was called directly, not through open_connection, so the connection and the
    // attempt are counted by hand. Without this, pool_state would report 0 - 1 = -1 connections in
    // use.
    db->open_count_ = 1;
    db->connect_attempts_ = 1;
    db->idle_.push_back(std::move(*first));
    return db;
}

// One who waits for a connection: handed one by release, or room to open one, or nothing
// once the wait limit passes.
struct Database::Waiter {
    // At most one of conn and open_slot is set when the waiter resumes; neither means that the
    // time ran out.
    std::unique_ptr<Connection> conn;
    // The room is already counted in open_count_, so the waiter must fill it or give it back.
    bool open_slot = false;
    bool done = false;  // served or given up; under the pool's mutex
    // Resumes the waiting coroutine.
    std::function<void()> wake;
    std::optional<boost::asio::steady_timer> timer;
};

// Called with mutex_ held.
bool Database::take_free(std::unique_ptr<Connection>& conn, bool& open_slot) {
    // The connection returned last is taken first.
    if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        return true;
    }
    // Room is counted before the connection is opened, so callers arriving together cannot pass
    // max_. With max_ 4, three open and none idle, the first caller makes it 4 and the next gets
    // false.
    if (open_count_ < max_) {
        ++open_count_;
        open_slot = true;
        return true;
    }
    return false;
}

// Queues `waiter` and resumes once it is served or its time is up. A plain function returning
// the operation, so that no lambda lives in a coroutine frame.
Awaitable<void> Database::wait_turn(std::shared_ptr<Waiter> waiter) {
    auto start = [this, waiter](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        // Set before the waiter enters the queue, because put_back may call it as soon as the
        // waiter can be found there.
        waiter->wake = resumer(std::move(handler));
        {
            // Looking again and joining the queue happen under one lock; otherwise a connection
            // returned in between would go to idle_ while this waiter slept. Room is taken only
            // when nobody is queued, which keeps the order of arrival.
            std::lock_guard lock(mutex_);
            // One may have come back since the first look.
            waiter->done = waiters_.empty() && take_free(waiter->conn, waiter->open_slot);
            if (!waiter->done) waiters_.push_back(waiter);
        }
        if (waiter->done) return waiter->wake();
        waiter->timer.emplace(executor, wait_limit_);
        waiter->timer->async_wait([this, waiter](boost::system::error_code ec) {
            // An error code here means the timer was cancelled, because the waiter has already
            // been served.
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                // put_back and this handler both set done under the mutex, so whichever comes
                // first decides and the other leaves the waiter alone.
                if (waiter->done) return;
                waiter->done = true;
                // Taken out of the queue, or put_back would later hand a connection to someone who
                // has left.
                std::erase(waiters_, waiter);
            }
            waiter->wake();
        });
    };
    // The signature void() carries no result: the caller reads the outcome from the waiter.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(start), boost::asio::use_awaitable);
}

Result<Lease> Database::acquire() {
    return run_blocking(co_acquire());
}

Awaitable<Result<Lease>> Database::co_acquire() {
    std::unique_ptr<Connection> conn;
    bool open_slot = false;
    {
        std::lock_guard lock(mutex_);
        // A newcomer does not overtake those already queued, even if something is free.
        if (waiters_.empty()) take_free(conn, open_slot);
    }
    if (!conn && !open_slot) {
        // Every connection may be stuck on a frozen server; their statements end within the
        // limit, so waiting longer than that would only pile requests up.
        auto waiter = std::make_shared<Waiter>();
        co_await wait_turn(waiter);
        // Ends the wait now, so that the timer's handler does not keep the waiter alive until the
        // limit.
        if (waiter->timer) waiter->timer->cancel();
        if (!waiter->conn && !waiter->open_slot) {
            co_return fail("no database connection became free within " +
                           std::to_string(wait_limit_.count()) + " ms");
        }
        conn = std::move(waiter->conn);
        open_slot = waiter->open_slot;
    }
    if (conn) co_return Lease(this, std::move(conn));
    // A value from begin_attempt is a refusal with its reason. Past this point an attempt has
    // begun, and the backoff must be told of success, failure or skipping.
    if (auto refused = backoff_.begin_attempt()) {
        release(nullptr);  // the room goes to the next in line, who is refused as quickly
        co_return Error{std::move(*refused)};
    }
    std::function<Result<std::unique_ptr<Connection>>()> open = [this] {
        return open_connection();
    };
    auto opened = co_await off_thread(std::move(open));
    // An empty optional means that the job never ran, so no outcome was noted by open_connection
    // and the attempt is withdrawn here.
    if (!opened) backoff_.skipped();
    if (!opened || !*opened) {
        // Both kinds of failure still hold the reserved room; giving it back lets the next waiter
        // try.
        release(nullptr);
        co_return Error{opened ? opened->error() : std::string(kDatabaseBusy)};
    }
    co_return Lease(this, std::move(**opened));
}

Result<std::unique_ptr<Connection>> Database::open_connection() {
    auto opened = factory_();
    note_attempt(opened ? std::string() : opened.error());
    return opened;
}

bool Database::reconnect_connection(Connection& conn) {
    Status mended = conn.reconnect();
    note_attempt(mended ? std::string() : mended.error());
    return mended.ok();
}

// An empty text stands for success, so a failure must come with a text that is not empty. The
// counters are only reported, never used to order other memory, so relaxed access is enough.
void Database::note_attempt(const std::string& failure) {
    connect_attempts_.fetch_add(1, std::memory_order_relaxed);
    if (failure.empty()) return backoff_.succeeded();
    connect_failures_.fetch_add(1, std::memory_order_relaxed);
    backoff_.failed(failure);
}

void Database::release(std::unique_ptr<Connection> conn) {
    if (conn) conn->park();
    // Mend a lost link before taking the lock, so other requests are not held up by it; where
    // this thread may not block, on the database's own threads. A session that ran out of
    // time is closed instead: the server may be frozen, and this request should not wait for
    // a reconnection on top of its own time limit. While the database is down the session is
    // dropped, and a later request opens one when the next attempt is due.
    if (conn && conn->broken() && !conn->timed_out()) {
        // The place is given up at once, and the session itself closes when this function returns.
        if (backoff_.begin_attempt()) return put_back(nullptr);
        if (blocking_allowed()) {
            if (!reconnect_connection(*conn)) conn.reset();
            return put_back(std::move(conn));
        }
        // std::function needs a callable that can be copied and a unique_ptr cannot be, so the
        // connection travels in a shared_ptr.
        auto mend = [this, held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn))] {
            if (!reconnect_connection(**held)) held->reset();
            put_back(std::move(*held));
        };
        if (!blocking_pool().try_post(mend)) {
            // The job was not accepted: the attempt is withdrawn and the place freed, so a later
            // request can open a new connection.
            backoff_.skipped();
            put_back(nullptr);
        }
        return;
    }
    put_back(std::move(conn));
}

// Null means that a place is given up without a connection. A waiter then receives the room
// instead, and opens a connection itself in co_acquire.
void Database::put_back(std::unique_ptr<Connection> conn) {
    bool usable = conn && !conn->timed_out() && !conn->broken();
    // Closed before the lock is taken, so others do not wait for it.
    if (!usable) conn.reset();
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (!usable) --open_count_;  // a later acquire opens a fresh one
        if (!waiters_.empty()) {
            next = waiters_.front();
            waiters_.pop_front();
            // Set under the mutex, so the waiter's timer can no longer count it as timed out.
            next->done = true;
            if (usable) {
                next->conn = std::move(conn);
            } else {
                // The place lost above passes straight to the waiter: with two open, the count
                // goes 2, 1, 2, and no newcomer can take it in between.
                ++open_count_;
                next->open_slot = true;
            }
        } else if (usable) {
            idle_.push_back(std::move(conn));
        }
    }
    // Called after the lock is released, because the resumed request may take mutex_ itself, for
    // instance in release.
    if (next) next->wake();
}

WorkPool& Database::blocking_pool() {
    // The threads start at first need, and once only even if several requests arrive together.
    std::call_once(blocking_started_,
                   [this] { blocking_.emplace(static_cast<std::size_t>(max_), 64); });
    return *blocking_;
}

template <class T>
Awaitable<std::optional<T>> Database::off_thread(std::function<T()> step) {
    if (blocking_allowed()) co_return step();
    std::optional<T> out;
    // Capturing by reference works because this coroutine, whose frame holds step and out, stays
    // suspended until the job has ended.
    std::function<void()> job = [&] { out.emplace(step()); };
    // False means that the job never ran. The lw:: prefix is needed, since the member run_on would
    // otherwise hide the free function.
    if (!co_await lw::run_on(blocking_pool(), job)) co_return std::nullopt;
    co_return out;
}

// False covers three cases: the backoff refused, the threads were full, or the reconnection
// failed. Callers then return the statement's first error.
Awaitable<bool> Database::co_reconnect(Connection& conn) {
    if (backoff_.begin_attempt()) co_return false;
    std::function<bool()> mend = [this, &conn] { return reconnect_connection(conn); };
    auto mended = co_await off_thread(std::move(mend));
    if (!mended) backoff_.skipped();
    co_return mended&&* mended;
}

PoolState Database::pool_state() {
    std::lock_guard lock(mutex_);
    // In use is everything not idle, including room for connections still being opened: 5 counted
    // and 2 idle gives 3.
    return {max_, open_count_ - static_cast<int>(idle_.size()), static_cast<int>(waiters_.size()),
            connect_attempts_.load(std::memory_order_relaxed),
            connect_failures_.load(std::memory_order_relaxed)};
}

void Database::log(const std::string& sql, double ms, const Result<QueryResult>& result,
                   std::string_view request_id) const {
    bool slow = ms > kSlowStatementMs;
    // Without debug, only failed and slow statements are written.
    if (!debug_ && result.ok() && !slow) return;
    // Bound values are never written: some of them are passwords and tokens.
    long long rows =
        result.ok()
            ? static_cast<long long>(result->rows.empty() ? result->affected : result->rows.size())
            : 0;
    std::string line;
    const log::Level level = !result.ok() ? log::Level::error
                             : slow       ? log::Level::warning
                                          : log::Level::debug;
    if (log::json_lines()) {
        log::JsonLine json(level, !result.ok() ? "statement failed"
                                  : slow       ? "slow statement"
                                               : "statement");
        json::Writer& fields = json.fields();
        fields.key("statement").string(sql);
        fields.key("duration_ms").number(ms);
        fields.key("rows").number(static_cast<std::int64_t>(rows));
        if (slow) fields.key("slow").boolean(true);
        if (!result.ok()) fields.key("error").string(result.error());
        line = json.finish(request_id.empty() ? log::current_request_id() : request_id);
    } else {
        char head[96];
        std::snprintf(head, sizeof head, "[SQL] %.3fms [rows:%lld]%s ", ms, rows,
                      slow ? " SLOW" : "");
        line = head + sql;
        // substr(6) cuts the leading "[SQL] ", so the line reads "[SQL] error: reason | 1.500ms
        // [rows:0] ..." without the tag twice.
        if (!result.ok()) line = "[SQL] error: " + result.error() + " | " + line.substr(6);
        line.insert(0, log::priority_prefix(level));
    }
    line += '\n';
    std::lock_guard lock(log_mutex());
    std::cout << line << std::flush;  // one write: no other line lands inside it
}

void Database::note(const std::string& sql, std::chrono::steady_clock::time_point start,
                    const Result<QueryResult>& result, std::string_view request_id) const {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log(sql, ms, result, request_id);
    // The hook is told even of statements that log leaves out.
    if (auto hook = statement_hook.load(std::memory_order_relaxed)) hook(dialect_, !result.ok());
}

template <class Execute>
Result<QueryResult> Database::timed(const std::string& sql, Execute execute) const {
    auto start = std::chrono::steady_clock::now();
    auto result = execute();
    note(sql, start, result);
    return result;
}

// text and params are taken by reference or view, so the caller must keep them alive until the
// result arrives; co_run does so in its own frame.
Awaitable<Result<QueryResult>> Database::co_execute_on(Connection& conn, const std::string& text,
                                                       std::span<const Value> params,
                                                       std::string_view request_id, Form form) {
    const bool plain = form == Form::kPlain;
    auto start = std::chrono::steady_clock::now();
    // Only a starting value: each path below replaces it.
    Result<QueryResult> result = Error{};
    if (conn.awaits() || blocking_allowed()) {
        if (plain) {
            result = co_await conn.co_execute_plain(text);
        } else {
            result = co_await conn.co_execute(text, params);
        }
    } else {
        std::function<Result<QueryResult>()> execute = [&] {
            return plain ? conn.execute_plain(text) : conn.execute(text, params);
        };
        auto done = co_await off_thread(std::move(execute));
        // Nothing was sent in this case, so the connection is as it was and the callers do not
        // reconnect.
        result = done ? std::move(*done) : fail(kDatabaseBusy);
    }
    // The clock started before the hand-over, so the time includes any wait for a free thread.
    note(text, start, result, request_id);
    co_return result;
}

Result<QueryResult> Database::run_on(Connection& conn, const Sql& sql) {
    std::string text = placeholders_for(dialect_, sql.text);
    return run_blocking(co_execute_on(conn, text, sql.params, {}));
}

// Sent as it stands: placeholders are not renumbered and there are no bound values.
Result<QueryResult> Database::run_plain_on(Connection& conn, const std::string& sql) {
    return run_blocking(co_execute_on(conn, sql, {}, {}, Form::kPlain));
}

Result<QueryResult> Database::run(const Sql& sql) {
    return run_blocking(co_run(sql));
}

Awaitable<Result<QueryResult>> Database::co_run(const Sql& sql, std::string_view request_id) {
    std::string text = placeholders_for(dialect_, sql.text);
    for (int attempt = 0;; ++attempt) {
        auto lease = co_await co_acquire();
        if (!lease) co_return Error{lease.error()};
        auto result = co_await co_execute_on(**lease, text, sql.params, request_id);
        // Tried again only for a lost link on the first attempt. An error from the statement
        // itself, a timeout or a second failure is returned as it is.
        if (result.ok() || !(*lease)->broken() || (*lease)->timed_out() || attempt > 0)
            co_return result;
        // The link was lost (a server restart): reopen it and try once more.
        if (!co_await co_reconnect(**lease)) co_return result;
    }
}

// The statements in the dialect's placeholder form, and views of them for the connection.
struct BatchTexts {
    std::vector<std::string> texts;
    std::vector<Statement> statements;

    BatchTexts(Dialect dialect, std::span<const Sql> batch) {
        // With the full size reserved, texts does not move its strings while it grows, so each
        // texts.back() passed to a statement keeps its address.
        texts.reserve(batch.size());
        statements.reserve(batch.size());
        for (const auto& sql : batch) {
            texts.push_back(placeholders_for(dialect, sql.text));
            statements.push_back({texts.back(), sql.params});
        }
    }
};

Awaitable<std::vector<Result<QueryResult>>> Database::co_statements_on(
    Connection& conn, const std::vector<std::string>& texts, std::span<const Statement> statements,
    std::string_view request_id) {
    auto start = std::chrono::steady_clock::now();
    std::vector<Result<QueryResult>> results;
    if (conn.awaits() || blocking_allowed()) {
        results = co_await conn.co_execute_together(statements);
    } else {
        using Results = std::vector<Result<QueryResult>>;
        std::function<Results()> execute = [&] { return conn.execute_together(statements); };
        auto done = co_await off_thread(std::move(execute));
        // One error per statement, so callers can still match results to statements by index.
        results = done ? std::move(*done) : Results(statements.size(), fail(kDatabaseBusy));
    }
    // The batch is timed as a whole and each statement is logged with that time: three statements
    // that take 240 ms together are all marked slow.
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto hook = statement_hook.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < results.size(); ++i) {
        log(texts[i], ms, results[i], request_id);
        if (hook) hook(dialect_, !results[i].ok());
    }
    co_return results;
}

std::vector<Result<QueryResult>> Database::run_together(std::span<const Sql> batch) {
    return run_blocking(co_run_together(batch));
}

Awaitable<std::vector<Result<QueryResult>>> Database::co_run_together(std::span<const Sql> batch,
                                                                      std::string_view request_id) {
    BatchTexts texts(dialect_, batch);
    for (int attempt = 0;; ++attempt) {
        auto lease = co_await co_acquire();
        // The failure to get a connection is repeated for each statement, which keeps the promise
        // of one result per statement.
        if (!lease) co_return std::vector<Result<QueryResult>>(batch.size(), Error{lease.error()});
        auto results =
            co_await co_statements_on(**lease, texts.texts, texts.statements, request_id);
        // Tried again only when nothing came back: a batch is never resent half-way.
        bool none_ok =
            std::none_of(results.begin(), results.end(), [](const auto& r) { return r.ok(); });
        // co_reconnect stands last, so a reconnection is attempted only once the other conditions
        // allow a second try.
        if (!none_ok || !(*lease)->broken() || (*lease)->timed_out() || attempt > 0 ||
            !co_await co_reconnect(**lease))
            co_return results;
    }
}

Result<RowStream> Database::open_rows(const Sql& sql) {
    {
        std::lock_guard lock(mutex_);
        // Half the pool, rounded down, but at least one: a pool of 10 allows 5 such reads, a pool
        // of 3 or of 1 allows one.
        if (row_streams_ >= std::max(1, max_ / 2)) return fail(kRowStreamsBusy);
        // Counted before a connection is sought, so reads that start together cannot pass the
        // limit.
        ++row_streams_;
    }
    // Each failure after this point must leave through here, or the count would stay too high.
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
        // From here the RowStream owns the count, and its destructor takes it off.
        if (opened) return RowStream(*this, std::move(*lease), std::move(text));
        if (!(*lease)->broken() || (*lease)->timed_out() || attempt > 0 ||
            !run_blocking(co_reconnect(**lease)))
            return refused(opened.error());
    }
}

RowStream::~RowStream() {
    // Moving an optional leaves it holding an emptied Lease, so the lease itself must be tested
    // too.
    if (!lease_ || !*lease_) return;  // moved from
    (*lease_)->close_rows();
    // Must come before the lock: ending the lease calls release, which locks the same mutex, and a
    // std::mutex cannot be taken twice by one thread.
    lease_.reset();
    std::lock_guard lock(db_->mutex_);
    --db_->row_streams_;
}

Result<QueryResult> RowStream::next(std::size_t count) {
    // Each chunk is timed and logged as a statement of its own under the same text.
    return db_->timed(text_, [&] { return (*lease_)->take_rows(count); });
}

std::vector<Result<QueryResult>> RowStream::run_together(std::span<const Sql> batch) {
    return run_blocking(co_run_together(batch));
}

Awaitable<std::vector<Result<QueryResult>>> RowStream::co_run_together(std::span<const Sql> batch) {
    const BatchTexts texts(db_->dialect(), batch);
    // Uses the stream's own connection and does not retry: a lost link shows up as failed results.
    co_return co_await db_->co_statements_on(**lease_, texts.texts, texts.statements, {});
}

Transaction Database::begin() {
    return run_blocking(co_begin());
}

// Failure is not returned but stored in the Transaction, whose run and commit then report it.
Awaitable<Transaction> Database::co_begin(std::string_view request_id) {
    const std::string begin = begin_statement(dialect_);
    auto lease = co_await co_acquire();
    Status begun;
    if (lease) {
        auto r = co_await co_execute_on(**lease, begin, {}, request_id, Form::kPlain);
        // A link lost while the connection sat in the pool: reopened, BEGIN sent once more.
        if (!r && (*lease)->broken() && !(*lease)->timed_out() && co_await co_reconnect(**lease)) {
            r = co_await co_execute_on(**lease, begin, {}, request_id, Form::kPlain);
        }
        if (!r) begun = Error{r.error()};
    }
    co_return Transaction(*this, std::move(lease), begun, std::string(request_id));
}

Transaction::Transaction(Database& db, Result<Lease> lease, Status begun, std::string request_id)
    : db_(&db), request_id_(std::move(request_id)) {
    if (!lease) {
        failure_ = lease.error();
        return;
    }
    // Kept even if BEGIN failed, so the connection returns to the pool when the Transaction is
    // destroyed.
    lease_.emplace(std::move(*lease));
    if (!begun) {
        failure_ = begun.error();
        return;
    }
    // Reached only with both a connection and a successful BEGIN; the other methods rely on this
    // flag before they use lease_.
    open_ = true;
}

// The one moved from is closed: only one of the two may end the transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_),
      lease_(std::move(other.lease_)),
      failure_(std::move(other.failure_)),
      open_(std::exchange(other.open_, false)),
      request_id_(std::move(other.request_id_)) {
    // The moved-from optional would otherwise still hold an empty Lease.
    other.lease_.reset();
}

Transaction::~Transaction() {
    // Runs before the members are destroyed, so ROLLBACK goes out while the lease still holds the
    // connection.
    if (open_) rollback();
}

Error Transaction::closed() const {
    // failure_ is set only in the constructor, so an empty one means that the transaction did
    // begin and has since ended.
    return Error{failure_.empty() ? "transaction has already been committed or rolled back"
                                  : failure_};
}

Result<QueryResult> Transaction::run(const Sql& sql) {
    return run_blocking(co_run(sql));
}

Status Transaction::commit() {
    return run_blocking(co_commit());
}

void Transaction::rollback() {
    run_blocking(co_rollback());
}

Awaitable<Result<QueryResult>> Transaction::co_run(const Sql& sql) {
    if (!open_) co_return closed();
    const std::string text = placeholders_for(db_->dialect(), sql.text);
    // No retry on a lost link, since a new session would lack the earlier statements. A failed
    // statement leaves open_ set, so the caller chooses how to end.
    co_return co_await db_->co_execute_on(**lease_, text, sql.params, request_id_);
}

Awaitable<Status> Transaction::co_commit() {
    if (!open_) co_return closed();
    const std::string commit = "COMMIT";
    auto r = co_await db_->co_execute_on(**lease_, commit, {}, request_id_, Database::Form::kPlain);
    if (!r) {
        // A failed COMMIT can leave the transaction open, as SQLite does when busy, so it is
        // rolled back before the connection is reused. The caller gets the error of the COMMIT.
        co_await co_rollback();
        co_return Error{r.error()};
    }
    // Cleared only after success, because co_rollback does nothing once open_ is false.
    open_ = false;
    co_return Status{};
}

Awaitable<void> Transaction::co_rollback() {
    if (!open_) co_return;
    // Cleared before the statement is sent, so that even a failed ROLLBACK is not sent again by
    // the destructor.
    open_ = false;
    const std::string rollback = "ROLLBACK";
    (void)co_await db_->co_execute_on(**lease_, rollback, {}, request_id_, Database::Form::kPlain);
}

}  // namespace lw::store
