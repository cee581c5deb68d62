#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/body_budget.hpp"
#include "http/connection_table.hpp"
#include "http/envelope.hpp"
#include "http/plain_response.hpp"
#include "http/request_id.hpp"
#include "log/lines.hpp"
#include "util/work_pool.hpp"

namespace lw::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A connection's own strand, by its concrete type: the type-erased default executor costs a
// heap allocation at every copy, and each asynchronous step copies it several times.
using ConnectionExecutor = net::strand<net::io_context::executor_type>;
using ConnectionSocket = tcp::socket::rebind_executor<ConnectionExecutor>::other;
using ConnectionStream = beast::basic_stream<tcp, ConnectionExecutor, beast::unlimited_rate_policy>;
using ConnectionTimer =
    net::basic_waitable_timer<std::chrono::steady_clock,
                              net::wait_traits<std::chrono::steady_clock>, ConnectionExecutor>;

namespace {

// A head's first read; a connection keeps a buffer this small between its requests.
constexpr std::size_t kReadBufferReserve = 4 * 1024;
constexpr std::size_t kTrimAfterPeak = 256;

// Browsers take the declared Content-Type as it is and never guess another from the bytes:
// an upload or an error text sniffed as HTML would run as a page of this origin.
constexpr const char* kNoSniffName = "X-Content-Type-Options";
constexpr const char* kNoSniffValue = "nosniff";

void forbid_sniffing(Response& response) {
    response.remove_header(kNoSniffName);
    response.headers.push_back({kNoSniffName, kNoSniffValue});
}

// A bare 500 in place of an answer that could not be sent; it still names its request.
Response replacement_answer(const Request& request) {
    Response response;
    response.status = 500;
    if (!request.id.empty()) response.set_header("X-Request-Id", request.id);
    return response;
}

bool parse_port(const std::string& text, unsigned short& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

// A slice of a file, read in 64 KiB pieces as the socket takes them: a large file or range
// costs neither memory nor a long stall of the I/O thread.
struct FileSliceBody {
    struct value_type {
        beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
      public:
        using const_buffers_type = net::const_buffer;

        template <bool isRequest, class Fields>
        writer(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(beast::error_code& ec) {
            body_.file.seek(body_.offset, ec);
            remain_ = body_.length;
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (remain_ == 0) return boost::none;
            auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof buf_));
            std::size_t got = body_.file.read(buf_, amount, ec);
            if (ec) return boost::none;
            if (got == 0) {  // the file shrank since it was looked at
                ec = bhttp::error::short_read;
                return boost::none;
            }
            remain_ -= got;
            return {{const_buffers_type(buf_, got), remain_ > 0}};
        }

      private:
        value_type& body_;
        std::uint64_t remain_ = 0;
        char buf_[64 * 1024];
    };
};

struct Session;

using RequestMessage = bhttp::request<bhttp::string_body>;

// A request handed to a worker thread, with the answer it fills.
struct Exchange {
    RequestMessage message;
    Request request;
    Response response;
    BodyReservation reservation;  // the body's bytes, given back once the handler is done
};

std::size_t cpu_pool_size(int configured) {
    if (configured > 0) return static_cast<std::size_t>(configured);
    return std::max(1u, std::thread::hardware_concurrency());
}

// `Pool` is a WorkPool or a PoolShare of one.
template <class Pool>
Offload offload_to(Pool& pool) {
    return [&pool](Context& ctx, std::function<void()> steps) -> Awaitable<void> {
        std::exception_ptr failure;
        auto job = [&] {
            try {
                steps();
            } catch (...) {
                failure = std::current_exception();
            }
        };
        if (!co_await run_on(pool, job)) {
            answer_busy(ctx);
            ctx.abort();
            co_return;
        }
        if (failure) std::rethrow_exception(failure);
    };
}

struct Server::Impl {
    Impl(const Router& r, ServerOptions o)
        : router(r),
          options(std::move(o)),
          ioc(options.io_threads),
          workers(static_cast<std::size_t>(options.worker_threads), options.queue_per_thread),
          cpu_pool(cpu_pool_size(options.cpu_threads), options.queue_per_thread),
          // Half the hashing threads for account making and password changes, so a flood of
          // registrations leaves room for sign-ins; their waiting line is half the queue.
          cpu_share(cpu_pool, cpu_pool_size(options.cpu_threads) / 2,
                    std::max<std::size_t>(
                        1, cpu_pool_size(options.cpu_threads) * options.queue_per_thread / 2)),
          outgoing_pool(static_cast<std::size_t>(options.outgoing_threads),
                        options.queue_per_thread),
          body_budget(options.body_bytes_in_flight),
          acceptor(ioc),
          signals(ioc),
          drain_timer(ioc),
          accept_timer(ioc),
          table(options.max_connections, options.connections_per_address_percent) {}

    const Router& router;
    ServerOptions options;
    net::io_context ioc;
    WorkPool workers;
    WorkPool cpu_pool;
    PoolShare cpu_share;
    WorkPool outgoing_pool;
    BodyBudget body_budget;
    const Offload to_workers = offload_to(workers);
    const Offload to_cpu_pool = offload_to(cpu_pool);
    const Offload to_cpu_share = offload_to(cpu_share);
    const Offload to_outgoing_pool = offload_to(outgoing_pool);
    const Pools pools = [this](Work work) { return offload_for(work); };
    tcp::acceptor acceptor;
    net::signal_set signals;
    net::steady_timer drain_timer;
    net::steady_timer accept_timer;
    std::atomic<bool> stopping{false};

    // Guards sessions and table, which I/O threads of every connection touch.
    std::mutex sessions_mutex;
    std::unordered_map<ConnectionTable::Id, Session*> sessions;  // every live one, evicted too
    ConnectionTable table;                                       // those counted against the cap
    ConnectionTable::Id next_id = 0;
    std::size_t peak_sessions = 0;  // since memory was last handed back

    // Where a route's steps run: none for those that never wait (they run on the I/O thread).
    const Offload* offload_for(Work work) const {
        switch (work) {
            case Work::kInline:
                return nullptr;
            case Work::kCpu:
                return &to_cpu_pool;
            case Work::kCpuShared:
                return &to_cpu_share;
            case Work::kOutgoing:
                return &to_outgoing_pool;
            case Work::kDatabase:
                break;
        }
        return &to_workers;
    }

    void accept();
    void accept_later();
    void admit(ConnectionSocket socket);
    void evict(Session* s);
    void connection_idle(ConnectionTable::Id id, bool idle);
    void begin_stop();
    void session_closed(Session* s);
};

// One connection: reads requests one after another, hands each to a worker, writes the answer.
struct Session : std::enable_shared_from_this<Session> {
    Session(ConnectionSocket socket, Server::Impl& server, ConnectionTable::Id id,
            std::string remote)
        : stream(std::move(socket)),
          server(server),
          id(id),
          remote(std::move(remote)),
          idle_timer(stream.get_executor()) {}

    ConnectionStream stream;
    beast::flat_buffer buffer;
    Server::Impl& server;
    const ConnectionTable::Id id;
    const std::string remote;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    // The request being read: its head is routed before any body byte is read.
    Request incoming;
    Router::Match match;
    BodyReservation reservation;
    std::chrono::steady_clock::time_point started;
    std::string out_head;  // the answer being written by send_plain
    std::string out_body;
    std::atomic<bool> idle{true};
    bool first_request = true;  // nothing has been read yet
    ConnectionTimer idle_timer;

    void start() {
        if (server.options.observer) server.options.observer->connection_opened();
        read_header();
    }

    void read_header() {
        if (server.stopping) return close();
        if (!idle) server.connection_idle(id, true);
        idle = true;
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(server.options.header_limit));
        // The route sets the real limit once the head is read. (Not boost::none: this Beast
        // compares a declared length with an empty limit as over it.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (buffer.size() > 0) return read_head();  // the next request is already here
        // A new connection, or one whose buffer grew for a large request, waits without a
        // buffer: thousands of idle clients cost little.
        if (buffer.capacity() > kReadBufferReserve) buffer.shrink_to_fit();
        if (buffer.capacity() == 0) return wait_for_request();
        wait_with_buffer();
    }

    // A connection that has just been answered reads its next request straight into its
    // small buffer: no readiness wait (a system call each time) and no buffer churn.
    void wait_with_buffer() {
        stream.expires_after(server.options.idle_timeout);
        stream.async_read_some(buffer.prepare(buffer.capacity()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   self->buffer.commit(n);
                                   if (ec) return self->close();
                                   self->read_head();
                               });
    }

    void wait_for_request() {
        auto timeout = server.options.idle_timeout;
        if (first_request) timeout = std::min(timeout, server.options.first_byte_timeout);
        idle_timer.expires_after(timeout);
        idle_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->close();
        });
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [self = shared_from_this()](beast::error_code ec) {
                                       self->idle_timer.cancel();
                                       if (ec) return self->close();
                                       self->read_head();
                                   });
    }

    // From the first byte on, the whole head must arrive within the head deadline.
    void read_head() {
        first_request = false;
        buffer.reserve(kReadBufferReserve);
        stream.expires_after(server.options.head_timeout);
        bhttp::async_read_header(stream, buffer, *parser,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_header(ec);
                                 });
    }

    void on_header(beast::error_code ec) {
        idle = false;
        server.connection_idle(id, false);
        if (ec) return on_read_error(ec);
        auto& req = parser->get();
        if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) {
            return reply_plain(bhttp::status::bad_request,
                               "400 Bad Request: missing required Host header");
        }
        // A proxy in front may take the other Host, or read a 1.0 body without chunk framing:
        // it and this server would then disagree on what the request is and where it ends.
        if (req.count(bhttp::field::host) > 1) {
            return reply_plain(bhttp::status::bad_request,
                               "400 Bad Request: more than one Host header");
        }
        if (auto te = req.find(bhttp::field::transfer_encoding); te != req.end()) {
            if (!beast::iequals(te->value(), "chunked")) {
                return reply_plain(bhttp::status::not_implemented,
                                   "501 Not Implemented: unsupported transfer encoding");
            }
            if (req.version() < 11) {
                return reply_plain(bhttp::status::bad_request,
                                   "400 Bad Request: chunked transfer encoding in HTTP/1.0");
            }
        }
        started = std::chrono::steady_clock::now();
        incoming = Request{};
        const bool body_follows = parser->chunked() || parser->content_length().value_or(0) > 0;
        if (!read_request_head(req, incoming)) {
            if (server.options.observer) server.options.observer->request_started();
            Response response;
            response.text(400, "text/plain; charset=utf-8", "400 Bad Request");
            response.set_header("X-Request-Id", sent_request_id());
            return answer_now(nullptr, response, body_follows);
        }
        match = server.router.match(incoming.method, incoming.path);
        const Route* route = match.kind == Router::Match::kFound ? match.route : nullptr;
        // A redirect, a 404 or a refused token is the answer whatever the body says: it is
        // never read, and the connection ends after the answer when one was sent.
        if (!route || (route->head_check && !route->head_check(incoming))) {
            return dispatch_now(body_follows);
        }
        std::size_t limit = server.options.body_limit;
        auto content_type = req[bhttp::field::content_type];
        const std::string media = media_type({content_type.data(), content_type.size()});
        if (route->takes_file && media == "multipart/form-data") {
            limit = server.options.file_body_limit;
        }
        if (media == "application/json") limit = std::min(limit, kJsonBodyLimit);
        if (auto len = parser->content_length(); len && *len > limit) return reply_too_large();
        parser->body_limit(limit);
        if (body_follows) {
            std::uint64_t size = parser->chunked() ? limit : *parser->content_length();
            if (!reservation.take(server.body_budget, size)) return refuse_busy();
        }
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
                bhttp::status::continue_, req.version());
            return bhttp::async_write(
                stream, *cont,
                [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                    if (wec) return self->close();
                    self->read_body();
                });
        }
        read_body();
    }

    void read_body() {
        stream.expires_after(server.options.idle_timeout);
        parser->eager(true);
        parse_body();
    }

    // Feeds what has arrived to the parser and reads more until the body is complete. Done
    // here rather than by one read call so that a framing line the parser would wait on for
    // ever (a chunk line ending in a bare LF) is refused at once.
    void parse_body() {
        beast::error_code ec;
        while (buffer.size() > 0 && !parser->is_done()) {
            std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bhttp::error::need_more) break;
            if (ec) return on_read_error(ec);
            if (used == 0) break;
        }
        if (parser->is_done()) return handle();
        if (parser->chunked() && has_bare_line_feed(buffer)) {
            return reply_plain(bhttp::status::bad_request, "400 Bad Request: malformed chunk");
        }
        auto space = buffer.prepare(beast::read_size(buffer, 64 * 1024));
        stream.async_read_some(
            space, [self = shared_from_this()](beast::error_code read_ec, std::size_t n) {
                self->buffer.commit(n);
                if (read_ec == net::error::eof) self->parser->put_eof(read_ec);
                if (read_ec) return self->on_read_error(read_ec);
                self->parse_body();
            });
    }

    // The parser holds back only framing bytes (chunk lines, the CRLF after chunk data,
    // trailers), all of which end in CRLF.
    static bool has_bare_line_feed(const beast::flat_buffer& pending) {
        auto data = pending.data();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        for (auto lf = text.find('\n'); lf != std::string_view::npos;
             lf = text.find('\n', lf + 1)) {
            if (lf == 0 || text[lf - 1] != '\r') return true;
        }
        return false;
    }

    void on_read_error(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) return reply_too_large();
        if (ec == bhttp::error::header_limit) {
            return reply_plain(bhttp::status::request_header_fields_too_large,
                               "431 Request Header Fields Too Large");
        }
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
            ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == bhttp::error::partial_message) {
            return close();
        }
        // Any other parse failure (bad field, NUL in a value, conflicting lengths...).
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_field).category()) {
            return reply_plain(bhttp::status::bad_request, "400 Bad Request");
        }
        close();
    }

    // Runs the request's chain as a coroutine on this connection's strand; the route's steps
    // go to its pool (or run here when they never wait). A full pool answers 503 at once.
    void handle() {
        RequestMessage message = parser->release();
        incoming.body = std::move(message.body());
        if (server.options.observer) server.options.observer->request_started();
        answer(std::make_shared<Exchange>(Exchange{std::move(message), std::move(incoming),
                                                   Response{}, std::move(reservation)}),
               &server.pools, nullptr, false);
    }

    // The request answered from its head on this I/O thread (the route's guard refuses it
    // without waiting, or no route matched). `body_follows`: unread bytes end the connection.
    void dispatch_now(bool body_follows) {
        if (server.options.observer) server.options.observer->request_started();
        answer(std::make_shared<Exchange>(
                   Exchange{parser->release(), std::move(incoming), Response{}, BodyReservation{}}),
               nullptr, nullptr, body_follows);
    }

    // A 503 before the announced body is read (so the connection ends after it): too many
    // body bytes are held already.
    void refuse_busy() {
        if (server.options.observer) server.options.observer->request_started();
        static const Handler busy = answer_busy;
        answer(std::make_shared<Exchange>(
                   Exchange{parser->release(), std::move(incoming), Response{}, BodyReservation{}}),
               nullptr, &busy, true);
    }

    // Answers `exchange` by the matched route, or by `instead` after the middleware.
    void answer(std::shared_ptr<Exchange> exchange, const Pools* pools, const Handler* instead,
                bool unread_body) {
        net::co_spawn(stream.get_executor(),
                      answer_exchange(shared_from_this(), std::move(exchange), std::move(match),
                                      pools, instead, unread_body, started),
                      net::detached);
    }

    static Awaitable<void> answer_exchange(std::shared_ptr<Session> self,
                                           std::shared_ptr<Exchange> exchange, Router::Match routed,
                                           const Pools* pools, const Handler* instead,
                                           bool unread_body,
                                           std::chrono::steady_clock::time_point started) {
        const Route* route = routed.route;
        Request& request = exchange->request;
        Response& response = exchange->response;
        try {
            const Router& router = self->server.router;
            if (instead) {
                co_await router.answer_instead(request, response, *instead);
            } else {
                co_await router.serve(request, response, std::move(routed), pools);
            }
        } catch (...) {
            // Nothing may escape into the I/O threads.
            response = replacement_answer(request);
        }
        self->observe_finish(route, request, response, started);
        request.body = std::string();
        exchange->reservation.release();
        self->write(exchange->message, request, response, unread_body);
    }

    void answer_now(const Route* route, Response& response, bool body_follows) {
        observe_finish(route, incoming, response, started);
        write(parser->get(), incoming, response, body_follows);
    }

    // An answer in pieces is counted once its last piece is out, with its whole size.
    void observe_finish(const Route* route, const Request& request, Response& response,
                        std::chrono::steady_clock::time_point started) {
        auto* observer = server.options.observer;
        if (!observer) return;
        bool head = request.method == "HEAD";
        auto finished = [observer, route, head, method = request.method, status = response.status,
                         started, request_bytes = request.body.size()](std::uint64_t bytes) {
            observer->request_finished(route, method, status,
                                       std::chrono::steady_clock::now() - started, request_bytes,
                                       head ? 0 : bytes);
        };
        if (response.rest) return when_body_sent(response, std::move(finished));
        finished(response.body_size());
    }

    bool read_request_head(const RequestMessage& message, Request& into) {
        into.method = std::string(message.method_string());
        into.remote_address = remote;
        into.headers.reserve(16);
        for (const auto& field : message) {
            into.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        return into.set_target(std::string(message.target()));
    }

    template <class Body>
    void fill(bhttp::response<Body>& res, const Response& response, bool keep_alive) {
        res.result(static_cast<unsigned>(response.status));
        for (const auto& h : response.headers) res.set(h.name, h.value);
        res.keep_alive(keep_alive);
    }

    // A header that could split the answer is never written: the answer becomes a bare 500.
    void refuse_unsafe_headers(const Request& request, Response& response) {
        for (const auto& h : response.headers) {
            if (is_writable_header(h)) continue;
            std::string what = request.method + ' ' + request.raw_path + ": header " +
                               (is_writable_header({h.name, ""}) ? h.name : "(bad name)") +
                               " refused: CR, LF or NUL";
            std::string line = log::error_line("[HTTP] " + what, what, request.id) + '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            if (response.rest) {
                auto pieces = std::make_shared<Pieces>();
                pieces->rest = std::move(response.rest);
                let_go(std::move(pieces));
            }
            response = replacement_answer(request);
            return;
        }
    }

    // `unread_body`: the request's body was never read, so the connection cannot carry another.
    void write(const RequestMessage& message, const Request& answered, Response& response,
               bool unread_body = false) {
        refuse_unsafe_headers(answered, response);
        forbid_sniffing(response);
        if (response.rest) return send_pieces(message, answered, response, unread_body);
        bool keep_alive = message.keep_alive() && !server.stopping && !unread_body;
        bool head = answered.method == "HEAD";
        unsigned version = message.version();
        out_head.clear();
        if (!head && append_plain_head(out_head, response, version, keep_alive)) {
            out_body = std::move(response.body);
            return send_plain(!keep_alive);
        }
        if (!response.file_path.empty() && !head) {
            FileSliceBody::value_type slice;
            beast::error_code ec;
            slice.file.open(response.file_path.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                slice.offset = response.file_offset;
                slice.length = response.file_size;
                auto res = std::make_shared<bhttp::response<FileSliceBody>>();
                res->version(version);
                fill(*res, response, keep_alive);
                res->body() = std::move(slice);
                res->prepare_payload();
                return send(res);
            }
            response = replacement_answer(answered);
            response.text(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
            forbid_sniffing(response);
        }
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(version);
        fill(*res, response, keep_alive);
        if (head) {
            res->content_length(response.body_size());
        } else {
            res->body() = std::move(response.body);
            bool no_body =
                response.status == 204 || response.status == 304 || response.status < 200;
            if (!no_body) res->prepare_payload();
        }
        send(res);
    }

    // An answer whose body is still being given out in pieces.
    struct Pieces {
        std::function<Result<std::string>()> rest;
        bool chunked = true;
        bool close_after = false;
        std::string request;  // method and path, for the line that reports a failure
        std::string id;
    };

    // An answer whose body comes in pieces (Response::rest): the head with the first piece,
    // then each next piece, taken on a worker once the one before is written, so a slow
    // reader holds no more than one piece.
    void send_pieces(const RequestMessage& message, const Request& answered, Response& response,
                     bool unread_body) {
        unsigned version = message.version();
        bool chunked = version == 11;
        bool keep_alive = chunked && message.keep_alive() && !server.stopping && !unread_body;
        auto pieces = std::make_shared<Pieces>(
            Pieces{std::move(response.rest), chunked, !keep_alive,
                   answered.method + ' ' + answered.raw_path, answered.id});
        response.rest = nullptr;
        out_head.clear();
        if (!append_pieces_head(out_head, response, version, keep_alive)) {
            // Headers only Beast could write (a framing header, an odd version): not sent.
            let_go(std::move(pieces));
            response = replacement_answer(answered);
            return write(message, answered, response, unread_body);
        }
        if (answered.method == "HEAD") {
            let_go(std::move(pieces));
            out_body.clear();
            return send_plain(!keep_alive);
        }
        out_body = !chunked || response.body.empty() ? std::move(response.body)
                                                     : chunk_frame(response.body);
        write_piece(std::move(pieces));
    }

    void write_piece(std::shared_ptr<Pieces> pieces) {
        stream.expires_after(server.options.idle_timeout);
        std::array<net::const_buffer, 2> buffers{net::buffer(out_head), net::buffer(out_body)};
        net::async_write(stream, buffers,
                         [self = shared_from_this(), pieces = std::move(pieces)](
                             beast::error_code ec, std::size_t) mutable {
                             self->out_head.clear();
                             self->out_body = std::string();
                             if (ec) {
                                 self->let_go(std::move(pieces));
                                 return self->close();
                             }
                             self->take_piece(std::move(pieces));
                         });
    }

    // Never refused by the pool: each answer in pieces has at most one piece being taken.
    void take_piece(std::shared_ptr<Pieces> pieces) {
        auto take = [self = shared_from_this(), pieces = std::move(pieces)]() mutable {
            Result<std::string> piece = fail("the rest of the answer failed");
            try {
                piece = pieces->rest();
            } catch (...) {
            }
            // What the rest holds (a database connection) goes back from here, not from an
            // I/O thread.
            if (!piece || piece->empty()) pieces->rest = nullptr;
            auto io = self->stream.get_executor();
            net::post(io, [self = std::move(self), pieces = std::move(pieces),
                           piece = std::move(piece)]() mutable {
                self->piece_taken(std::move(pieces), std::move(piece));
            });
        };
        net::post(server.workers.executor(), std::move(take));
    }

    // On the I/O thread: writes the piece, ends the body after the last, or cuts it short.
    void piece_taken(std::shared_ptr<Pieces> pieces, Result<std::string> piece) {
        if (!piece) {
            std::string text = pieces->request + ": answer cut short: " + piece.error();
            std::string line = log::error_line("[HTTP] " + text, text, pieces->id) + '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            return close();
        }
        if (piece->empty()) {
            if (!pieces->chunked) return close();
            out_body = chunk_frame("");
            return send_plain(pieces->close_after);
        }
        out_body = pieces->chunked ? chunk_frame(*piece) : std::move(*piece);
        write_piece(std::move(pieces));
    }

    // Lets go of an unfinished rest on a worker: letting go may talk to the database.
    void let_go(std::shared_ptr<Pieces> pieces) {
        net::post(server.workers.executor(),
                  [pieces = std::move(pieces)] { pieces->rest = nullptr; });
    }

    // The answer in out_head and out_body, in one gathered write.
    void send_plain(bool close_after) {
        stream.expires_after(server.options.idle_timeout);
        std::array<net::const_buffer, 2> buffers{net::buffer(out_head), net::buffer(out_body)};
        net::async_write(
            stream, buffers,
            [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
                self->out_body = std::string();  // an idle connection holds no body
                if (ec || close_after) return self->close();
                self->read_header();
            });
    }

    template <class Message>
    void send(std::shared_ptr<Message> res) {
        stream.expires_after(server.options.idle_timeout);
        bool close_after = !res->keep_alive();
        auto write_done = [self = shared_from_this(), res, close_after](beast::error_code ec,
                                                                        std::size_t) {
            if (ec || close_after) return self->close();
            self->read_header();
        };
        bhttp::async_write(stream, *res, std::move(write_done));
    }

    // The id answered for the request being read: its own X-Request-Id when it sent a usable
    // one (as far as its head was read), else a new one.
    std::string sent_request_id() {
        std::string_view sent;
        if (parser) {
            auto value = parser->get()["X-Request-Id"];
            sent = std::string_view(value.data(), value.size());
        }
        return choose_request_id(sent);
    }

    // An answer the server gives on its own, after which the connection closes.
    void reply_and_close(bhttp::status status, const char* content_type, std::string body) {
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
        res->set(bhttp::field::content_type, content_type);
        res->set(kNoSniffName, kNoSniffValue);
        res->set("X-Request-Id", sent_request_id());
        res->body() = std::move(body);
        res->keep_alive(false);
        res->prepare_payload();
        send(res);
    }

    void reply_plain(bhttp::status status, std::string text) {
        reply_and_close(status, "text/plain; charset=utf-8", std::move(text));
    }

    void reply_too_large() {
        reply_and_close(bhttp::status::bad_request, "application/json; charset=utf-8",
                        envelope_json(400, "Error", "request body too large", false, kNull, kNull));
    }

    void close() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }

    ~Session() {
        if (server.options.observer) server.options.observer->connection_closed();
        server.session_closed(this);
    }
};

void Server::Impl::accept() {
    acceptor.async_accept(ConnectionExecutor(ioc.get_executor()),
                          [this](beast::error_code ec, ConnectionSocket socket) {
                              if (stopping || !acceptor.is_open()) return;
                              // Out of descriptors or memory: accepting again at once would only
                              // spin.
                              if (ec) return accept_later();
                              admit(std::move(socket));
                              accept();
                          });
}

void Server::Impl::accept_later() {
    accept_timer.expires_after(std::chrono::milliseconds(50));
    accept_timer.async_wait([this](beast::error_code ec) {
        if (!ec && !stopping) accept();
    });
}

// A connection over its address's share, or arriving when every connection is busy, is closed
// at once; at the cap the longest-idle one makes room for it.
void Server::Impl::admit(ConnectionSocket socket) {
    beast::error_code ec;
    std::string remote;
    auto endpoint = socket.remote_endpoint(ec);
    if (!ec) remote = endpoint.address().to_string();
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessions_mutex);
        ConnectionTable::Id id = next_id++;
        auto admission = table.admit(id, remote);
        if (!admission.admitted) {
            socket.close(ec);
            return;
        }
        if (admission.evicted) evict(sessions.at(*admission.evicted));
        session = std::make_shared<Session>(std::move(socket), *this, id, std::move(remote));
        sessions.emplace(id, session.get());
        peak_sessions = std::max(peak_sessions, sessions.size());
    }
    session->start();
}

// Called with sessions_mutex held. The close runs on the connection's own strand; a request
// that began meanwhile is answered, and the connection counts again.
void Server::Impl::evict(Session* s) {
    net::post(s->stream.get_executor(), [weak = s->weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->idle) return self->close();
        std::lock_guard lock(self->server.sessions_mutex);
        self->server.table.keep(self->id);
    });
}

void Server::Impl::connection_idle(ConnectionTable::Id id, bool idle) {
    std::lock_guard lock(sessions_mutex);
    if (idle) {
        table.mark_idle(id);
    } else {
        table.mark_busy(id);
    }
}

void Server::Impl::begin_stop() {
    if (stopping.exchange(true)) return;
    if (options.on_stopping) options.on_stopping();
    beast::error_code ec;
    acceptor.close(ec);
    accept_timer.cancel();
    signals.cancel(ec);
    std::lock_guard lock(sessions_mutex);
    // Idle connections close now; busy ones close after their answer.
    for (const auto& entry : sessions) {
        Session* s = entry.second;
        if (s->idle) {
            net::post(s->stream.get_executor(), [weak = s->weak_from_this()] {
                if (auto self = weak.lock(); self && self->idle) self->stream.cancel();
            });
        }
    }
    if (sessions.empty()) {
        ioc.stop();
        return;
    }
    drain_timer.expires_after(options.drain_timeout);
    drain_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) ioc.stop();
    });
}

void Server::Impl::session_closed(Session* s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s->id);
    table.remove(s->id);
    if (stopping && sessions.empty()) ioc.stop();
    // After a burst of connections the allocator keeps their memory; hand it back once
    // they are gone.
    if (sessions.empty() && peak_sessions >= kTrimAfterPeak) {
        peak_sessions = 0;
        net::post(workers.executor(), [] { ::malloc_trim(0); });
    }
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
    impl_->workers.join();
    impl_->cpu_pool.join();
    impl_->outgoing_pool.join();
}

Status Server::listen() {
    unsigned short port = 0;
    const std::string address = impl_->options.host == "0.0.0.0"
                                    ? ":" + impl_->options.port
                                    : impl_->options.host + ":" + impl_->options.port;
    if (!parse_port(impl_->options.port, port)) {
        return fail("listen tcp " + address + ": invalid port");
    }
    beast::error_code ec;
    auto ip = net::ip::make_address(impl_->options.host, ec);
    if (ec) return fail("listen tcp " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + address + ": bind: " + ec.message());
    return {};
}

unsigned short Server::bound_port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::run() {
    if (impl_->options.handle_signals) {
        impl_->signals.add(SIGINT);
        impl_->signals.add(SIGTERM);
        impl_->signals.async_wait([this](beast::error_code ec, int) {
            if (!ec) impl_->begin_stop();
        });
    }
    impl_->accept();
    std::vector<std::thread> extra;
    for (int i = 1; i < impl_->options.io_threads; ++i)
        extra.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& t : extra) t.join();
}

void Server::stop() {
    net::post(impl_->ioc, [this] { impl_->begin_stop(); });
}

}  // namespace lw::http
