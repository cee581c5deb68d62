// PostgreSQL through libpq: text parameters, per-connection prepared statements (or unnamed
// ones, for a pooler that hands each transaction another server session).
// Statements are sent asynchronously and waited for with a deadline: a frozen server never
// answers, and its own statement_timeout cannot fire then.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "json/writer.hpp"
#include "store/connection.hpp"
#include "store/socket_wait.hpp"
#include "util/async.hpp"

namespace lw::store {

namespace {

// libpq's texts span lines; errors travel as one line.
std::string trim_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (std::size_t pos; (pos = text.find('\n')) != std::string::npos;) text.replace(pos, 1, "; ");
    return text;
}

std::string result_error(const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (!primary) return trim_newline(PQresultErrorMessage(res));
    std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (code) text += std::string(" (SQLSTATE ") + code + ")";
    return text;
}

using Clock = std::chrono::steady_clock;

// The server's own statement_timeout fires first on a live server and keeps the session;
// the client gives up only this much later.
constexpr auto kClientGrace = std::chrono::milliseconds(500);

bool failed(const PGresult* res) {
    ExecStatusType status = PQresultStatus(res);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

struct ParamText {
    std::vector<std::string> storage;
    std::vector<const char*> pointers;
};

std::string to_text(const Value& v) {
    struct Visitor {
        std::string operator()(Null) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return json::format_number(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(Instant t) const { return format_sql_utc(t, 6) + "+00"; }
    };
    return std::visit(Visitor{}, v);
}

class PostgresConnection final : public Connection {
  public:
    PostgresConnection(ConnectOptions options, PGconn* conn)
        : options_(std::move(options)), conn_(conn) {}
    ~PostgresConnection() override {
        socket_.forget();  // before libpq closes the socket
        PQfinish(conn_);
    }

    bool broken() const override { return abandoned_ || PQstatus(conn_) == CONNECTION_BAD; }
    bool timed_out() const override { return abandoned_; }

    Status reconnect() override {
        socket_.forget();  // the new session has a socket of its own
        statements_.clear();
        rows_open_ = false;
        abandoned_ = false;
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK) return fail(trim_newline(PQerrorMessage(conn_)));
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_))
            return fail("the session could not leave pipeline mode");
        PQsetnonblocking(conn_, 1);
        return {};
    }

    bool awaits() const override { return true; }
    void park() override { socket_.forget(); }

    Result<QueryResult> execute_plain(const std::string& sql) override {
        return run_blocking(co_execute_plain(sql));
    }
    Result<QueryResult> execute(const std::string& sql, std::span<const Value> params) override {
        return run_blocking(co_execute(sql, params));
    }
    std::vector<Result<QueryResult>> execute_together(std::span<const Statement> batch) override {
        return run_blocking(co_execute_together(batch));
    }
    Result<QueryResult> open_rows(const std::string& sql, std::span<const Value> params) override {
        return run_blocking(co_open_rows(sql, params));
    }
    Result<QueryResult> take_rows(std::size_t count) override {
        if (!rows_open_) return fail("no read is open");
        return execute_plain("FETCH FORWARD " + std::to_string(count) + " FROM lw_rows");
    }
    void close_rows() override { run_blocking(co_close_rows()); }

    Awaitable<Result<QueryResult>> co_execute_plain(const std::string& sql) override {
        if (abandoned_) co_return abandoned();
        auto deadline = Clock::now() + options_.statement_timeout + kClientGrace;
        if (!PQsendQuery(conn_, sql.c_str())) co_return connection_failure();
        if (Status sent = co_await flush(deadline); !sent) co_return Error{sent.error()};
        co_return co_await next_result(deadline);
    }

    Awaitable<Result<QueryResult>> co_execute(const std::string& sql,
                                              std::span<const Value> params) override {
        if (abandoned_) co_return abandoned();
        auto deadline = Clock::now() + options_.statement_timeout + kClientGrace;
        auto name = co_await prepared_name(sql, static_cast<int>(params.size()), deadline);
        if (!name) co_return Error{name.error()};
        if (!send_statement(sql, *name, params)) co_return connection_failure();
        if (Status sent = co_await flush(deadline); !sent) co_return Error{sent.error()};
        co_return co_await next_result(deadline);
    }

    // Pipeline mode: every statement goes out with its own sync point, so each runs in its
    // own implicit transaction and a failure does not abort the next, as if run one by one;
    // the results are read in order after a single flush.
    Awaitable<std::vector<Result<QueryResult>>> co_execute_together(
        std::span<const Statement> batch) override {
        std::vector<Result<QueryResult>> results;
        if (batch.size() < 2 || abandoned_) {
            for (const auto& statement : batch)
                results.push_back(co_await co_execute(statement.text, statement.params));
            co_return results;
        }
        results.assign(batch.size(), Error{});
        // New texts are prepared first, one round trip each, once per connection. A statement
        // whose preparing failed is not sent.
        std::vector<std::optional<const std::string*>> names(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto deadline = Clock::now() + options_.statement_timeout + kClientGrace;
            auto name = co_await prepared_name(batch[i].text,
                                               static_cast<int>(batch[i].params.size()), deadline);
            if (!name) {
                results[i] = Error{name.error()};
                if (broken()) co_return fail_rest(results, i + 1, name.error());
                continue;
            }
            names[i] = *name;
        }
        if (!PQenterPipelineMode(conn_)) co_return fail_rest(results, 0);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (names[i] && (!send_statement(batch[i].text, *names[i], batch[i].params) ||
                             !PQpipelineSync(conn_)))
                co_return fail_rest(results, 0);
        }
        auto deadline = Clock::now() + options_.statement_timeout + kClientGrace;
        if (Status sent = co_await flush(deadline); !sent)
            co_return fail_rest(results, 0, sent.error());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!names[i]) continue;
            // Each statement has the whole limit from the moment the one before it ended.
            deadline = Clock::now() + options_.statement_timeout + kClientGrace;
            results[i] = co_await next_result(deadline);
            if (broken()) co_return fail_rest(results, i + 1, failure_text(results[i]));
            if (Status synced = co_await read_sync(deadline); !synced)
                co_return fail_rest(results, i + 1, synced.error());
        }
        if (!PQexitPipelineMode(conn_)) co_return fail_rest(results, batch.size());
        co_return results;
    }

  private:
    // A cursor in a read-only transaction: FETCH takes the rows, and the statements run
    // between takes belong to the same transaction.
    Awaitable<Result<QueryResult>> co_open_rows(const std::string& sql,
                                                std::span<const Value> params) {
        co_await co_close_rows();
        // Named, not temporaries: g++ 12 may destroy a temporary of a co_await twice.
        const std::string begin = "BEGIN READ ONLY";
        if (auto begun = co_await co_execute_plain(begin); !begun) co_return Error{begun.error()};
        rows_open_ = true;
        const std::string declare = "DECLARE lw_rows NO SCROLL CURSOR FOR " + sql;
        auto declared = co_await co_execute(declare, params);
        if (!declared) {
            co_await co_close_rows();
            co_return Error{declared.error()};
        }
        co_return QueryResult{};
    }

    // Ending the transaction closes the cursor; after a failure only a rollback ends it.
    Awaitable<void> co_close_rows() {
        if (!rows_open_) co_return;
        rows_open_ = false;
        if (broken()) co_return;
        const std::string commit = "COMMIT", rollback = "ROLLBACK";
        if (PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
            if (co_await co_execute_plain(commit)) co_return;
        }
        (void)co_await co_execute_plain(rollback);
    }

    // The name `sql` is prepared under on this session, preparing it first if need be; null
    // where statements go unnamed.
    Awaitable<Result<const std::string*>> prepared_name(const std::string& sql, int param_count,
                                                        Clock::time_point deadline) {
        if (!options_.prepared) co_return nullptr;
        if (auto it = statements_.find(sql); it != statements_.end()) co_return &it->second;
        std::string name = "lw" + std::to_string(next_id_++);
        if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), param_count, nullptr))
            co_return connection_failure();
        if (Status sent = co_await flush(deadline); !sent) co_return Error{sent.error()};
        auto prepared = co_await next_result(deadline);
        if (!prepared) co_return Error{prepared.error()};
        co_return &statements_.emplace(sql, std::move(name)).first->second;
    }

    Error connection_failure() const { return fail(trim_newline(PQerrorMessage(conn_))); }

    Error abandoned() const {
        return fail("the connection was given up after a statement ran out of time");
    }

    // A late answer would belong to the abandoned statement, so the session is not used again.
    Error give_up(PGresult* kept) {
        PQclear(kept);
        abandoned_ = true;
        return fail("the database did not answer within " +
                    std::to_string(options_.statement_timeout.count()) + " ms");
    }

    // Sends `sql` with its values: by its prepared `name`, or unnamed (parsed and run in the
    // same round trip) when there is none.
    bool send_statement(const std::string& sql, const std::string* name,
                        std::span<const Value> params) {
        ParamText text;
        text.storage.reserve(params.size());
        for (const auto& p : params) text.storage.push_back(to_text(p));
        for (std::size_t i = 0; i < params.size(); ++i) {
            text.pointers.push_back(
                std::holds_alternative<Null>(params[i]) ? nullptr : text.storage[i].c_str());
        }
        const int count = static_cast<int>(params.size());
        if (!name) {
            return PQsendQueryParams(conn_, sql.c_str(), count, nullptr, text.pointers.data(),
                                     nullptr, nullptr, 0) != 0;
        }
        return PQsendQueryPrepared(conn_, name->c_str(), count, text.pointers.data(), nullptr,
                                   nullptr, 0) != 0;
    }

    // The statements from `from` on that have no outcome yet get the session's failure (or
    // `reason`); a session left half-way through a pipeline is not used again.
    std::vector<Result<QueryResult>>& fail_rest(std::vector<Result<QueryResult>>& results,
                                                std::size_t from, std::string reason = {}) {
        if (reason.empty()) reason = connection_failure().message;
        for (std::size_t i = from; i < results.size(); ++i) {
            if (!results[i] && results[i].error().empty()) results[i] = Error{reason};
        }
        // A live session that cannot leave the pipeline has answers still owed to it.
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_) &&
            PQstatus(conn_) == CONNECTION_OK)
            abandoned_ = true;
        return results;
    }

    static std::string failure_text(const Result<QueryResult>& result) {
        return result.ok() ? std::string() : result.error();
    }

    // Sends what PQsend* calls queued, before `deadline`.
    Awaitable<Status> flush(Clock::time_point deadline) {
        int fd = PQsocket(conn_);
        for (int flushed; (flushed = PQflush(conn_)) != 0;) {
            if (flushed < 0) co_return connection_failure();
            if (!co_await socket_.wait(fd, POLLIN | POLLOUT, deadline)) co_return give_up(nullptr);
            if (!PQconsumeInput(conn_)) co_return connection_failure();
        }
        co_return Status{};
    }

    // The next result, or nullptr at the end of a statement's results.
    Awaitable<Result<PGresult*>> next_pgresult(Clock::time_point deadline) {
        int fd = PQsocket(conn_);
        while (PQisBusy(conn_)) {
            if (!co_await socket_.wait(fd, POLLIN, deadline)) co_return give_up(nullptr);
            if (!PQconsumeInput(conn_)) co_return connection_failure();
        }
        co_return PQgetResult(conn_);
    }

    // Collects one statement's results before `deadline`. Of several (a plain text may hold
    // more than one statement) the first failure is kept, else the last result.
    Awaitable<Result<QueryResult>> next_result(Clock::time_point deadline) {
        PGresult* kept = nullptr;
        for (;;) {
            auto res = co_await next_pgresult(deadline);
            if (!res) {
                PQclear(kept);
                co_return Error{res.error()};
            }
            if (!*res) break;
            if (kept && failed(kept)) {
                PQclear(*res);
            } else {
                PQclear(kept);
                kept = *res;
            }
        }
        co_return collect(kept);
    }

    // The sync point that follows each statement of a pipeline.
    Awaitable<Status> read_sync(Clock::time_point deadline) {
        auto res = co_await next_pgresult(deadline);
        if (!res) co_return Error{res.error()};
        bool synced = *res && PQresultStatus(*res) == PGRES_PIPELINE_SYNC;
        PQclear(*res);
        if (!synced) co_return fail("the database answered out of order");
        co_return Status{};
    }

    Result<QueryResult> collect(PGresult* res) {
        ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string message = res ? result_error(res) : "";
            if (message.empty()) message = trim_newline(PQerrorMessage(conn_));
            PQclear(res);
            return fail(message);
        }
        QueryResult out;
        int columns = PQnfields(res), rows = PQntuples(res);
        for (int c = 0; c < columns; ++c) out.columns.emplace_back(PQfname(res, c));
        out.rows.reserve(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            std::vector<Cell> row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(res, r, c)) {
                    row.emplace_back(std::nullopt);
                } else {
                    row.emplace_back(std::string(PQgetvalue(res, r, c),
                                                 static_cast<std::size_t>(PQgetlength(res, r, c))));
                }
            }
            out.rows.push_back(std::move(row));
        }
        const char* affected = PQcmdTuples(res);
        out.affected = affected && *affected ? std::atoll(affected) : 0;
        PQclear(res);
        return out;
    }

    ConnectOptions options_;
    PGconn* conn_;
    std::unordered_map<std::string, std::string> statements_;
    int next_id_ = 0;
    bool abandoned_ = false;
    bool rows_open_ = false;  // a cursor's transaction is open
    SocketWaiter socket_;
};

}  // namespace

Result<std::unique_ptr<Connection>> connect_postgres(const ConnectOptions& o) {
    // Keyword arrays rather than a connection string, so no value can add options.
    std::vector<const char*> keys, values;
    std::deque<std::string> storage;  // stable addresses for the value pointers
    auto add = [&](const char* key, std::string value) {
        keys.push_back(key);
        values.push_back(storage.emplace_back(std::move(value)).c_str());
    };
    std::string session = "-c statement_timeout=" + std::to_string(o.statement_timeout.count());
    if (!o.time_zone.empty()) session += " -c TimeZone=" + o.time_zone;
    add("host", o.host);
    add("user", o.user);
    add("password", o.password);
    add("dbname", o.database);
    if (!o.port.empty()) add("port", o.port);
    add("sslmode", "disable");
    add("options", session);
    add("client_encoding", "UTF8");
    add("connect_timeout", std::to_string(o.connect_timeout.count()));
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!conn) return fail("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = trim_newline(PQerrorMessage(conn));
        PQfinish(conn);
        return fail(message);
    }
    // Sends never block either, so the deadline also covers a large statement.
    PQsetnonblocking(conn, 1);
    return std::unique_ptr<Connection>(new PostgresConnection(o, conn));
}

}  // namespace lw::store
