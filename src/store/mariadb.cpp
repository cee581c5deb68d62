// MySQL and MariaDB through MariaDB Connector/C prepared statements, in the library's
// non-blocking form: an awaiting coroutine waits on the socket through its event loop.
// The client library's read and write timeouts bound every statement; it then drops the link.
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "store/connection.hpp"
#include "store/socket_wait.hpp"

namespace lw::store {

namespace {

using Clock = std::chrono::steady_clock;

// A code outside this list leaves the session in use: link_aware then returns the message and does
// not set broken_.
bool is_link_error(unsigned code) {
    return code == 2006 || code == 2013 || code == 2055;
}

// The client library's socket timeouts count whole seconds.
unsigned whole_seconds(std::chrono::milliseconds limit) {
    // Rounding up keeps the limit from getting shorter than asked: 1500 ms becomes 2 and 200 ms
    // becomes 1. The lower bound of 1 also turns a zero or negative limit into one second instead
    // of passing it on.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return static_cast<unsigned>(std::max<long long>(1, seconds));
}

MYSQL_TIME to_mysql_time(Instant t) {
    using namespace std::chrono;
    // floor, unlike a plain cast, rounds down before 1970 too, so `rest` is never negative. One
    // second before the epoch gives the day 1969-12-31 and a rest of 86399 s, which is 23:59:59.
    auto day_point = floor<days>(t);
    year_month_day ymd{day_point};
    auto rest = t - day_point;
    MYSQL_TIME mt{};
    mt.year = static_cast<unsigned>(int(ymd.year()));
    mt.month = unsigned(ymd.month());
    mt.day = unsigned(ymd.day());
    // `rest` is shorter than a day, so hours need no remainder. The smaller units count the whole
    // rest and keep what is left over: 3725 s gives 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5
    // seconds.
    mt.hour = static_cast<unsigned>(duration_cast<hours>(rest).count());
    mt.minute = static_cast<unsigned>(duration_cast<minutes>(rest).count() % 60);
    mt.second = static_cast<unsigned>(duration_cast<seconds>(rest).count() % 60);
    // Microseconds within the second: a rest of 5.25 s counts 5250000 and leaves 250000. Finer
    // digits are cut off.
    mt.second_part =
        static_cast<unsigned long>(duration_cast<microseconds>(rest).count() % 1000000);
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    return mt;
}

// Writes a fixed-width text with six fraction digits, so a second_part of 250 ends in ".000250"
// and texts of four-digit years sort by time. A DATE column is fetched as a date-time as well and
// so carries a time of zero.
std::string time_text(const MYSQL_TIME& mt) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06lu", mt.year, mt.month, mt.day,
                  mt.hour, mt.minute, mt.second, static_cast<unsigned long>(mt.second_part));
    return buf;
}

// Storage behind the parameter binds of one execution.
struct ParamBinds {
    // Element i points into slot i of the vector below that matches the parameter's type; that
    // parameter leaves the other vectors' slots unused.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;
    std::vector<long long> ints;
    std::vector<double> doubles;
    // Plain chars rather than vector<bool>, whose elements have no address to bind.
    std::vector<char> flags;
    std::vector<MYSQL_TIME> times;

    // Each vector gets its final size before the first bind, because bind stores addresses of
    // elements. Growing one later would move its elements and leave earlier binds pointing at
    // freed memory. For the same reason the object has to outlive the execution that uses it.
    explicit ParamBinds(std::span<const Value> params) {
        std::size_t n = params.size();
        binds.assign(n, MYSQL_BIND{});
        texts.resize(n);
        ints.resize(n);
        doubles.resize(n);
        flags.resize(n);
        times.resize(n);
        for (std::size_t i = 0; i < n; ++i) bind(i, params[i]);
    }

    void bind(std::size_t i, const Value& v) {
        MYSQL_BIND& b = binds[i];
        if (auto s = std::get_if<std::string>(&v)) {
            texts[i] = *s;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            // The size travels with the pointer, since nothing else here tells the library where
            // the text ends.
            b.buffer_length = texts[i].size();
        } else if (auto n = std::get_if<std::int64_t>(&v)) {
            ints[i] = *n;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
        } else if (auto u = std::get_if<std::uint64_t>(&v)) {
            // The signed slot keeps the same 64 bits, and is_unsigned makes the library read them
            // as unsigned. The value 2^64 - 1 sits here as -1 and still reaches the server as
            // 18446744073709551615.
            ints[i] = static_cast<long long>(*u);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = 1;
        } else if (auto d = std::get_if<double>(&v)) {
            doubles[i] = *d;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else if (auto f = std::get_if<bool>(&v)) {
            flags[i] = *f ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &flags[i];
        } else if (auto t = std::get_if<Instant>(&v)) {
            times[i] = to_mysql_time(*t);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &times[i];
        } else {
            // A value that matches none of the types tested above is sent as SQL NULL, with no
            // buffer.
            b.buffer_type = MYSQL_TYPE_NULL;
        }
    }
};

// Buffers for the columns of one statement's rows, bound once and read after each fetch.
class ResultBinds {
  public:
    // Names the columns in `out` and binds buffers for them; false when the statement gives
    // no rows (an INSERT...), an error when binding failed.
    Result<bool> bind(MYSQL_STMT* s, QueryResult& out) {
        MYSQL_RES* meta = mysql_stmt_result_metadata(s);
        if (!meta) return false;
        unsigned columns = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        // All vectors reach their full size before the loop takes addresses of their elements.
        // assign also wipes binds and buffers left from an earlier use.
        binds_.assign(columns, MYSQL_BIND{});
        // 256 bytes is only a starting size. A longer value is fetched separately in row(), so a
        // longtext column does not need a buffer of its maximum length.
        buffers_.assign(columns, std::string(256, '\0'));
        times_.resize(columns);
        lengths_.resize(columns);
        nulls_.resize(columns);
        errors_.resize(columns);
        for (unsigned c = 0; c < columns; ++c) {
            out.columns.emplace_back(fields[c].name);
            MYSQL_BIND& b = binds_[c];
            enum_field_types type = fields[c].type;
            // Dates arrive as a struct that time_text formats, which gives them one text form. The
            // remaining types, numbers included, are converted to text by the library because the
            // bind asks for a string.
            if (type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
                type == MYSQL_TYPE_DATE) {
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times_[c];
            } else {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = buffers_[c].data();
                b.buffer_length = buffers_[c].size();
            }
            // The library writes the value's full length here even when the buffer holds only part
            // of it, and that is how row() notices a cut value.
            b.length = &lengths_[c];
            b.is_null = &nulls_[c];
            b.error = &errors_[c];
        }
        // Freed only after the loop, because `fields` points into this metadata.
        mysql_free_result(meta);
        if (mysql_stmt_bind_result(s, binds_.data())) return fail("binding the result failed");
        return true;
    }

    // The row just fetched; nullopt when a long value could not be fetched whole.
    std::optional<std::vector<Cell>> row(MYSQL_STMT* s) {
        // Reads what the last fetch left in the bound buffers, so it has to run after a fetch that
        // gave a row and before the next one overwrites them.
        std::vector<Cell> row;
        row.reserve(binds_.size());
        for (unsigned c = 0; c < binds_.size(); ++c) {
            // NULL is tested first, because the length and buffer describe no value in that case.
            if (nulls_[c]) {
                row.emplace_back(std::nullopt);
            } else if (binds_[c].buffer_type == MYSQL_TYPE_DATETIME) {
                row.emplace_back(time_text(times_[c]));
            } else if (lengths_[c] > buffers_[c].size()) {
                // Longer than the buffer: fetch the whole value.
                std::string whole(lengths_[c], '\0');
                // A one-off bind with a buffer of the exact length. Offset 0 reads the column
                // again from its start, so a 300-byte value comes whole here, while one of exactly
                // 256 bytes fits the normal buffer and never gets this far.
                MYSQL_BIND one{};
                one.buffer_type = MYSQL_TYPE_STRING;
                one.buffer = whole.data();
                one.buffer_length = whole.size();
                if (mysql_stmt_fetch_column(s, &one, c, 0)) return std::nullopt;
                row.emplace_back(std::move(whole));
            } else {
                // The buffer is not cleared between rows. Without the cut, "ab" fetched after
                // "abcdef" would drag the old tail along.
                row.emplace_back(buffers_[c].substr(0, lengths_[c]));
            }
        }
        return row;
    }

  private:
    // Holds addresses of elements in the vectors below, so none of them may be resized while a
    // statement is bound to them. Moving the object keeps those addresses valid; a copy would
    // still point into the source.
    std::vector<MYSQL_BIND> binds_;
    std::vector<std::string> buffers_;
    std::vector<MYSQL_TIME> times_;
    std::vector<unsigned long> lengths_;
    std::vector<char> nulls_, errors_;
};

// GCC 12 at -O3 takes a moved-from connection in a destroyed Result for a live one and warns
// that the destructor frees memory that was never allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
class MariaDbConnection final : public Connection {
  public:
    // Takes ownership of `conn`, which the destructor or reconnect closes.
    MariaDbConnection(ConnectOptions options, MYSQL* conn)
        : options_(std::move(options)), conn_(conn) {}
    // Statements are closed while their connection still exists; mysql_close comes last.
    ~MariaDbConnection() override {
        close_rows();
        drop_statements();
        socket_.forget();  // before the library closes the socket
        mysql_close(conn_);
    }

    bool awaits() const override { return true; }
    // Touches the waiter alone; the session, its prepared statements and an open read stay as they
    // are.
    void park() override { socket_.forget(); }

    bool broken() const override { return broken_; }
    bool timed_out() const override { return timed_out_; }

    // Replaces the session with a new one under the same options. Prepared statements belong to
    // the old session, so the cache is emptied and later calls prepare them again. An open read is
    // lost and has to be opened anew.
    Status reconnect() override {
        close_rows();
        drop_statements();
        timed_out_ = false;
        socket_.forget();
        mysql_close(conn_);
        // Cleared before open, so that a failed attempt does not leave a closed handle for the
        // destructor to close a second time.
        conn_ = nullptr;
        auto fresh = open(options_);
        if (!fresh) return Error{fresh.error()};
        conn_ = *fresh;
        // Reset only after success: when open fails, a session marked broken stays marked.
        broken_ = false;
        return {};
    }

    Result<QueryResult> execute_plain(const std::string& sql) override {
        // Runs the coroutine to its end on the calling thread, so the blocking and awaiting forms
        // share one implementation.
        return run_blocking(co_execute_plain(sql));
    }

    // Sends the text as it is, without preparing it or taking parameters. `sql` is held by
    // reference, so the caller has to keep it alive until the coroutine finishes.
    Awaitable<Result<QueryResult>> co_execute_plain(const std::string& sql) override {
        started_ = Clock::now();
        // The library writes the outcome through this pointer, possibly after several waits. The
        // variable lives in the coroutine frame and so survives each suspension.
        int failed = 0;
        std::function<int(int)> query = [&](int ready) {
            return mysql_real_query_cont(&failed, conn_, ready);
        };
        co_await drive(mysql_real_query_start(&failed, conn_, sql.data(), sql.size()),
                       std::move(query));
        if (failed != 0) co_return connection_error();
        MYSQL_RES* res = nullptr;
        std::function<int(int)> store = [&](int ready) {
            return mysql_store_result_cont(&res, conn_, ready);
        };
        // Storing pulls the complete result into memory, so the mysql_fetch_row loop below does
        // not wait on the socket.
        co_await drive(mysql_store_result_start(&res, conn_), std::move(store));
        QueryResult out;
        if (res) {
            unsigned columns = mysql_num_fields(res);
            MYSQL_FIELD* fields = mysql_fetch_fields(res);
            for (unsigned c = 0; c < columns; ++c) out.columns.emplace_back(fields[c].name);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                unsigned long* lengths = mysql_fetch_lengths(res);
                std::vector<Cell> cells;
                for (unsigned c = 0; c < columns; ++c) {
                    // A null pointer is SQL NULL, which stays distinct from an empty text. The
                    // explicit length keeps values that contain zero bytes whole.
                    if (row[c])
                        cells.emplace_back(std::string(row[c], lengths[c]));
                    else
                        cells.emplace_back(std::nullopt);
                }
                out.rows.push_back(std::move(cells));
            }
            mysql_free_result(res);
        } else if (mysql_field_count(conn_) != 0) {
            // No stored result although the statement has columns means that reading it failed.
            // With a field count of zero there was nothing to store, as after an UPDATE, and the
            // code goes on to the affected count.
            co_return connection_error();
        }
        out.affected = static_cast<std::int64_t>(mysql_affected_rows(conn_));
        co_return out;
    }

    Result<QueryResult> execute(const std::string& sql, std::span<const Value> params) override {
        return run_blocking(co_execute(sql, params));
    }

    // Takes the statement from the cache or prepares it, runs it, reads all its rows and frees the
    // result. `sql` and the values behind `params` are only referenced and have to live until the
    // coroutine is done.
    Awaitable<Result<QueryResult>> co_execute(const std::string& sql,
                                              std::span<const Value> params) override {
        started_ = Clock::now();
        auto stmt = co_await prepared(sql);
        if (!stmt) co_return Error{stmt.error()};
        MYSQL_STMT* s = *stmt;
        const Status ran = co_await execute_bound(s, params);
        if (!ran) co_return Error{ran.error()};
        auto out = co_await fetch_rows(s);
        // The result is freed after a failed fetch too, before `out` is returned, because the
        // statement stays cached and will be executed again. What the freeing itself reports does
        // not change the answer.
        my_bool freed = 0;
        std::function<int(int)> free = [&](int ready) {
            return mysql_stmt_free_result_cont(&freed, s, ready);
        };
        co_await drive(mysql_stmt_free_result_start(&freed, s), std::move(free));
        co_return out;
    }

    // Connects with blocking calls and returns a handle that the caller owns. The failure paths
    // after mysql_init close it first.
    static Result<MYSQL*> open(const ConnectOptions& o) {
        // Library initialisation must not run in two threads at once, so the first connections
        // wait here for a single call.
        static std::once_flag library_ready;
        std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
        MYSQL* conn = mysql_init(nullptr);
        if (!conn) return fail("out of memory");
        // The options have to be set between mysql_init and mysql_real_connect to apply to this
        // connection.
        mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_options(conn, MYSQL_OPT_NONBLOCK, 0);  // the _start/_cont calls; blocking ones too
        unsigned connect_limit = static_cast<unsigned>(o.connect_timeout.count());
        unsigned io_limit = whole_seconds(o.statement_timeout);
        mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect_limit);
        mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &io_limit);
        mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &io_limit);
        unsigned port = 0;
        if (o.unix_socket.empty()) {
            try {
                // std::stoul throws both for text that does not start with a number and for one
                // out of its range; either way the handler below closes the handle. An empty port
                // means 3306.
                port = o.port.empty() ? 3306u : static_cast<unsigned>(std::stoul(o.port));
            } catch (...) {
                mysql_close(conn);
                return fail("invalid port \"" + o.port + "\"");
            }
        }
        const char* socket = o.unix_socket.empty() ? nullptr : o.unix_socket.c_str();
        // With "localhost" the library uses the socket path given beside it instead of TCP; the
        // port then stays 0.
        const char* host = o.unix_socket.empty() ? o.host.c_str() : "localhost";
        // CLIENT_FOUND_ROWS makes an UPDATE count matched rows, not changed ones: setting a value
        // that three matching rows already hold reports 3 instead of 0.
        if (!mysql_real_connect(conn, host, o.user.c_str(), o.password.c_str(), o.database.c_str(),
                                port, socket, CLIENT_FOUND_ROWS)) {
            // Copied first, because mysql_error points into the handle that is closed next.
            std::string message = mysql_error(conn);
            mysql_close(conn);
            return fail(message);
        }
        // Stored date-times are UTC; defaults computed by the server must be too.
        if (mysql_query(conn, "SET time_zone = '+00:00'") != 0) {
            std::string message = mysql_error(conn);
            mysql_close(conn);
            return fail(message);
        }
        return conn;
    }

    // A server-side cursor on a statement of its own: the server keeps the rows and sends
    // them as they are asked for, and other statements may run in between.
    Result<QueryResult> open_rows(const std::string& sql, std::span<const Value> params) override {
        // A connection has one open read at a time; opening another ends the previous one.
        close_rows();
        started_ = Clock::now();
        rows_ = mysql_stmt_init(conn_);
        if (!rows_) return connection_error();
        unsigned long cursor = CURSOR_TYPE_READ_ONLY;
        // The cursor type has to be set before the execution, which is when the server creates the
        // cursor.
        mysql_stmt_attr_set(rows_, STMT_ATTR_CURSOR_TYPE, &cursor);
        Status ran = run_blocking(prepare(rows_, sql));
        if (ran) ran = run_blocking(execute_bound(rows_, params));
        if (!ran) {
            close_rows();
            return Error{ran.error()};
        }
        QueryResult out;
        auto bound = rows_binds_.bind(rows_, out);
        if (!bound || !*bound) {
            close_rows();
            return fail("the statement gives no rows");
        }
        // Carries only the column names; the rows come through take_rows.
        return out;
    }

    // Returns up to `count` further rows without column names, which open_rows already gave. Fewer
    // rows than asked for mean the end was reached. The read stays open until close_rows.
    Result<QueryResult> take_rows(std::size_t count) override {
        if (!rows_) return fail("no read is open");
        // Each take is timed by itself, so time the caller spends between takes does not count
        // towards a timeout.
        started_ = Clock::now();
        // The rows of one take come in one round trip, not one each.
        unsigned long prefetch = static_cast<unsigned long>(count);
        mysql_stmt_attr_set(rows_, STMT_ATTR_PREFETCH_ROWS, &prefetch);
        QueryResult out;
        if (Status read = run_blocking(read_rows(rows_, rows_binds_, out, count)); !read)
            return Error{read.error()};
        return out;
    }

    // The statement goes before its buffers, since it holds their addresses. With no read open
    // this only resets the buffers, which lets the other methods call it without checking.
    void close_rows() override {
        if (rows_) mysql_stmt_close(rows_);
        rows_ = nullptr;
        rows_binds_ = ResultBinds{};
    }

  private:
    // Waits for what a call of the library's non-blocking form waits for (`status`, what its
    // _start gave) and continues it through `resume` (its _cont) until it is done. Where the
    // library sets a time limit, the wait ends there and the call fails as a lost link.
    Awaitable<void> drive(int status, std::function<int(int)> resume) {
        // A status of 0 means the call is complete, so one that finished in its _start never
        // touches the socket.
        while (status != 0) {
            short events = 0;
            if (status & MYSQL_WAIT_READ) events |= POLLIN;
            if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
            if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
            auto limit = (status & MYSQL_WAIT_TIMEOUT)
                             ? std::chrono::milliseconds(mysql_get_timeout_value_ms(conn_))
                             : options_.statement_timeout;
            // The deadline is set anew for each wait. It bounds one silence of the server, so a
            // long answer that keeps arriving may take longer in total.
            bool ready = co_await socket_.wait(static_cast<int>(mysql_get_socket(conn_)), events,
                                               Clock::now() + limit);
            // The library reads the timeout bit as "time ran out". It is therefore removed when
            // the socket is ready, so READ|TIMEOUT goes back as READ, and is passed alone when the
            // wait expired.
            status = resume(ready ? status & ~MYSQL_WAIT_TIMEOUT : MYSQL_WAIT_TIMEOUT);
        }
    }

    // The cache is keyed by the exact SQL text and keeps an entry until drop_statements, so values
    // belong in the parameters, not in the text. The cache owns the returned statement; callers
    // must not close it.
    Awaitable<Result<MYSQL_STMT*>> prepared(const std::string& sql) {
        if (auto it = statements_.find(sql); it != statements_.end()) co_return it->second;
        MYSQL_STMT* s = mysql_stmt_init(conn_);
        if (!s) co_return connection_error();
        const Status ready = co_await prepare(s, sql);
        if (!ready) {
            mysql_stmt_close(s);  // never prepared on the server: nothing to send
            co_return Error{ready.error()};
        }
        // Stored only after success, so a text that failed to prepare is tried again next time.
        statements_.emplace(sql, s);
        co_return s;
    }

    // Shared by cached statements and the open read. On failure it leaves `s` open, and the caller
    // closes it.
    Awaitable<Status> prepare(MYSQL_STMT* s, const std::string& sql) {
        int failed = 0;
        std::function<int(int)> resume = [&](int ready) {
            return mysql_stmt_prepare_cont(&failed, s, ready);
        };
        co_await drive(mysql_stmt_prepare_start(&failed, s, sql.data(), sql.size()),
                       std::move(resume));
        if (failed != 0) co_return statement_error(s);
        co_return Status{};
    }

    // Binds `params` to the prepared `s` and runs it.
    Awaitable<Status> execute_bound(MYSQL_STMT* s, std::span<const Value> params) {
        // Checked before binding, because the library reads one bind per placeholder and would run
        // past the end of a shorter array.
        if (mysql_stmt_param_count(s) != params.size()) {
            co_return fail("statement expects " + std::to_string(mysql_stmt_param_count(s)) +
                           " parameters, got " + std::to_string(params.size()));
        }
        // Lives in the coroutine frame until the execution is over, because the library keeps raw
        // pointers into it across the waits.
        ParamBinds binds(params);
        if (!params.empty() && mysql_stmt_bind_param(s, binds.binds.data()))
            co_return statement_error(s);
        int failed = 0;
        std::function<int(int)> resume = [&](int ready) {
            return mysql_stmt_execute_cont(&failed, s, ready);
        };
        co_await drive(mysql_stmt_execute_start(&failed, s), std::move(resume));
        if (failed != 0) co_return statement_error(s);
        co_return Status{};
    }

    Awaitable<Result<QueryResult>> fetch_rows(MYSQL_STMT* s) {
        QueryResult out;
        ResultBinds binds;
        auto bound = binds.bind(s, out);
        if (!bound) co_return statement_error(s);
        // No columns: the counters carry the answer, and this is the only place that sets
        // inserted_id. With columns, `affected` is the number of rows read.
        if (!*bound) {
            out.affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s));
            out.inserted_id = static_cast<std::int64_t>(mysql_stmt_insert_id(s));
            co_return out;
        }
        const Status read = co_await read_rows(s, binds, out, SIZE_MAX);
        if (!read) co_return Error{read.error()};
        out.affected = static_cast<std::int64_t>(out.rows.size());
        co_return out;
    }

    // Fetches up to `limit` more rows of `s` into `out`.
    Awaitable<Status> read_rows(MYSQL_STMT* s, ResultBinds& binds, QueryResult& out,
                                std::size_t limit) {
        int rc = 0;
        std::function<int(int)> resume = [&](int ready) {
            return mysql_stmt_fetch_cont(&rc, s, ready);
        };
        // The limit counts what `out` already holds, so callers pass an empty one. With a limit of
        // 50 and 30 rows left, the 31st fetch reports the end and 30 rows come back.
        while (out.rows.size() < limit) {
            // Most rows are in the library's buffer already: no wait.
            if (int status = mysql_stmt_fetch_start(&rc, s); status != 0)
                co_await drive(status, resume);
            if (rc == MYSQL_NO_DATA) break;
            // Only 1 is an error. A truncated value has a code of its own and passes on to
            // binds.row, which fetches it whole.
            if (rc == 1) co_return statement_error(s);
            auto row = binds.row(s);
            if (!row) co_return statement_error(s);
            out.rows.push_back(std::move(*row));
        }
        co_return Status{};
    }

    // Failures of statement calls are read from the statement, those of plain calls from the
    // connection, hence two helpers.
    Error statement_error(MYSQL_STMT* s) {
        return link_aware(mysql_stmt_errno(s), mysql_stmt_error(s));
    }

    Error connection_error() { return link_aware(mysql_errno(conn_), mysql_error(conn_)); }

    // The library reports a timeout as a lost link; only the time taken tells them apart.
    // Once timed out the session stays so: later statements on the dead link fail at once.
    Error link_aware(unsigned code, const char* message) {
        if (!is_link_error(code)) return fail(message);
        broken_ = true;
        // Uses the same rounding as open, so a limit of 1500 ms is measured against the 2 s the
        // library was given.
        auto limit = std::chrono::seconds(whole_seconds(options_.statement_timeout));
        // The 100 ms of slack allow for a timer that fires slightly early. With a limit of 5 s, a
        // link lost after 4.95 s counts as a timeout and one lost after 4.2 s as a plain loss.
        if (timed_out_ || Clock::now() - started_ < limit - std::chrono::milliseconds(100))
            return fail(message);
        timed_out_ = true;
        return fail("the database did not answer within " +
                    std::to_string(std::chrono::milliseconds(limit).count()) + " ms (" + message +
                    ")");
    }

    void drop_statements() {
        for (auto& [sql, s] : statements_) mysql_stmt_close(s);
        statements_.clear();
    }

    ConnectOptions options_;
    MYSQL* conn_;
    SocketWaiter socket_;
    // Set by link_aware when the link is lost, cleared only by a successful reconnect.
    bool broken_ = false;
    bool timed_out_ = false;
    // Start of the current public call. Preparing, executing and fetching within one call share
    // it, and link_aware measures from it.
    Clock::time_point started_;
    std::unordered_map<std::string, MYSQL_STMT*> statements_;
    MYSQL_STMT* rows_ = nullptr;  // the open read, if any
    ResultBinds rows_binds_;      // its row buffers
};
#pragma GCC diagnostic pop

}  // namespace

Result<std::unique_ptr<Connection>> connect_mysql(const ConnectOptions& options) {
    auto conn = MariaDbConnection::open(options);
    if (!conn) return Error{conn.error()};
    // The new object takes over the handle and closes it in its destructor.
    return std::unique_ptr<Connection>(new MariaDbConnection(options, *conn));
}

}  // namespace lw::store
