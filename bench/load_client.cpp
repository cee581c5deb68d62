// The client of bench/load.sh and bench/scale.sh: keep-alive connections creating main roles
// under distinct names, and the match of their answers against the rows the database holds
// afterwards.
//   load_client token
//       signs in user 1 on the database of MAIN_DB_* with JWT_SECRET and prints the token
//   load_client hash
//       prints the stored form of the password read from stdin (kept off the command line)
//   load_client run PORT TOKEN CLIENTS SECONDS TIMEOUT ANSWERS
//       creates for SECONDS, then waits for answers still owed (each at most TIMEOUT s)
//   load_client mixed PORT TOKEN CLIENTS SECONDS TIMEOUT ANSWERS [READS]
//       as run, each create followed by READS (default 1) list reads; reads are answers named
//       read-CLIENT-SEQ-N in the same file. Prints begin_unix_ms=... (the load's start on the
//       wall clock) first, so that outside events can be placed on its time line
//   load_client scale-report RUN_DIR
//       RUN_DIR holds answers.tsv and rows.tsv as for match, and info with the fault events
//       of bench/scale.sh; prints the time line, each fault's failures, the goals and the
//       RESULT line; exits 1 when a goal is missed
//   load_client match RUN_DIR...
//       each RUN_DIR holds answers.tsv, rows.tsv ("id<TAB>nama") and info ("key=value");
//       prints one table with a column per run and the RESULT line of bench/all.sh; exits 1
//       when a run misses the bar (the memory goals are reported, not part of the bar)
//   load_client hold-port PORT
//       binds 127.0.0.1:PORT (never listening) as soon as it is free and keeps it until
//       killed, so that no outgoing connection is given it while the database is down
#include <utility>  // Boost 1.74's awaitable uses std::exchange without including it

#include <unistd.h>
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/login_records.hpp"
#include "accounts/passwords.hpp"
#include "config/settings.hpp"
#include "store/model.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The reads of mixed go to this same collection as GETs (kReadPath), so both kinds of request meet
// the same resource.
constexpr const char* kCreatePath = "/api/v1/role_utama/";
// Starts each created name, as in load-3-17 for client 3 and sequence number 17. read_run keeps
// only the rows that begin with it, so a change here must leave it distinct from the names of
// seeded rows.
constexpr const char* kNamePrefix = "load-";

// One request as the client saw it. Status 0: no answer (the message says why).
struct Answer {
    // The fields stand in the order of the columns of answers.tsv: read_run fills an Answer by
    // position, so reordering them here means changing write_answers and read_run too.
    std::string name;
    int status = 0;
    // Microseconds from just before the write until the reply was complete or the attempt failed.
    long long latency_us = 0;
    // Stays 0 when the reply carries no integer data.id, as for a list read or a refusal.
    long long id = 0;
    // Milliseconds since Load::begin on the steady clock, not a wall clock time. Adding latency_us
    // to it gives the moment the answer came.
    long long start_ms = 0;
    // Holds no tab or line break, because it is written as the last column of a tab-separated
    // line.
    std::string message;
};

// Loads the settings from the environment, connects, and installs the connection as the current
// model, since CreateAuth is given only the user id and no database. The token is then signed from
// the uuid and user id of the login record just added. Failures go to stderr with exit 1, so
// stdout carries the token or nothing.
int sign_in() {
    lw::config::replace_settings(lw::config::read_environment());
    const auto& s = lw::config::settings();
    auto db = lw::store::Initialize(s.db_driver, s.db_user, s.db_password, s.db_port, s.db_host,
                                    s.db_name, false);
    if (!db) {
        std::cerr << "cannot connect: " << db.error() << '\n';
        return 1;
    }
    lw::store::set_model(*db);
    auto login = lw::accounts::CreateAuth(1);
    if (!login) {
        std::cerr << "cannot add a login record: " << login.error() << '\n';
        return 1;
    }
    auto token = lw::accounts::CreateToken(login->auth_uuid, login->user_id);
    lw::store::set_model(nullptr);
    if (!token) {
        std::cerr << "cannot sign a token: " << token.error() << '\n';
        return 1;
    }
    std::cout << *token << '\n';
    return 0;
}

// ---- run and mixed ----

constexpr const char* kReadPath = "/api/v1/role_utama/?limit=10";
// Must not begin like kNamePrefix: read_run tells reads from creates by this prefix alone.
constexpr const char* kReadPrefix = "read-";

// One instance is shared by reference among all client coroutines. It lives on the stack of
// run_load, which stays there until io.run has returned and so outlives them.
struct Load {
    asio::ip::tcp::endpoint endpoint;
    std::string token;
    Clock::time_point begin;
    // Checked before a new request is started, never during one, so answers can still come in
    // after it.
    Clock::time_point end;
    // The limit for one connect, and separately for one whole exchange of request and reply.
    std::chrono::seconds timeout{60};
    // Stays 0 for run, which makes the read loop in client do nothing.
    int reads_per_create = 0;
    std::vector<Answer> answers;  // one io thread: no lock
    // Failed connects leave no Answer behind, since no request was sent. They appear only as this
    // count on stderr.
    long long connect_failures = 0;
};

// Puts a space in place of each tab, line feed and carriage return, so that text from a server or
// the system cannot split a line of answers.tsv or shift its columns. The length stays the same.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

// Fills only id and message; the status is set by send_one beforehand. Whatever the body lacks, or
// holds in another type, leaves its field at the default instead of failing the request.
void read_reply(const std::string& body, Answer& answer) {
    // With the last argument false the parser throws nothing and returns a discarded value for a
    // malformed body.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        // The first 80 bytes of a foreign body are kept because from_balancer later looks for the
        // html tag in this message. Shortening the cut or dropping the body would break that test.
        answer.message = "body is not JSON: " + one_line(body.substr(0, 80));
        return;
    }
    // Looked up, never indexed: a list's data is an array, and indexing that by name throws.
    auto member = [](const nlohmann::json& object, const char* key) -> const nlohmann::json* {
        // Covers data or meta being null, a string or an array: the lookup then gives nullptr, and
        // the steps below pass it on.
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const nlohmann::json* data = member(json, "data");
    const nlohmann::json* id = data ? member(*data, "id") : nullptr;
    if (id && id->is_number_integer()) answer.id = id->get<long long>();
    const nlohmann::json* meta = member(json, "meta");
    const nlohmann::json* message = meta ? member(*meta, "message") : nullptr;
    if (message && message->is_string()) answer.message = one_line(message->get<std::string>());
}

http::request<http::string_body> create_request(const Load& load, const std::string& name) {
    http::request<http::string_body> request{http::verb::post, kCreatePath, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + load.token);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = nlohmann::json{{"nama", name}, {"value", "load"}, {"ket", "load"}}.dump();
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    return request;
}

// Carries no body, so no content type or payload length is needed. The path limits each list to
// ten entries, which keeps the cost of a read from growing with the rows the load adds.
http::request<http::string_body> read_request(const Load& load) {
    http::request<http::string_body> request{http::verb::get, kReadPath, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + load.token);
    request.keep_alive(true);
    return request;
}

// Sends one request on an open stream; `open` turns false when the stream cannot be reused.
asio::awaitable<Answer> send_one(Load& load, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request<http::string_body> request, std::string name,
                                 bool& open) {
    Answer answer;
    answer.name = std::move(name);
    // Taken before the write, so the latency includes sending. The connect is left out, because
    // ensure_open has finished by then.
    const auto start = Clock::now();
    answer.start_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(start - load.begin).count();
    beast::error_code ec;
    // Set once for the write and the read together: with a timeout of 60 a write that takes 5 s
    // leaves 55 s for the reply. When it runs out, the pending operation ends with an error in ec.
    stream.expires_after(load.timeout);
    // The request was taken by value, so it lives in this coroutine's frame for as long as the
    // write needs it. redirect_error puts a failure into ec instead of throwing, which would end
    // the whole client.
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    http::response<http::string_body> response;
    // A failed write skips the read, so ec still holds the write's own error for the message.
    if (!ec)
        co_await http::async_read(stream, buffer, response,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Measured for failures too, so a request that timed out shows how long it hung.
    answer.latency_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    // The status remains 0, which everything downstream reads as "no answer". The server may still
    // have carried out the create; count_answer finds that out from the rows.
    if (ec) {
        answer.message = one_line(ec.message());
        // The connection must not be used again: a late reply to this request could be taken for
        // the reply to the next one.
        open = false;
        co_return answer;
    }
    answer.status = response.result_int();
    read_reply(response.body(), answer);
    // False when the server announces that it closes the connection, for example with "Connection:
    // close". The next ensure_open then connects anew.
    open = response.keep_alive();
    co_return answer;
}

// Opens the stream when it is not; after a failed attempt, pauses briefly and answers false.
asio::awaitable<bool> ensure_open(Load& load, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  bool& open) {
    if (open) co_return true;
    beast::error_code ec;
    beast::error_code ignored;
    // Drops the old socket so that async_connect starts from a fresh one. On the very first call
    // nothing is open, and an error from closing does not matter.
    stream.socket().close(ignored);
    // Bytes left over from the old connection would otherwise be parsed as the start of the first
    // reply on the new one.
    buffer.clear();
    // The deadline set for the last exchange is still in force on the stream, so the connect needs
    // one of its own.
    stream.expires_after(load.timeout);
    co_await stream.async_connect(load.endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        ++load.connect_failures;
        // A closed port refuses at once. Without the pause every client would spin through
        // connects and use up sequence numbers for as long as the server is down.
        asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
        // Reuses ec only to keep the wait from throwing; its outcome is not looked at.
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return false;
    }
    open = true;
    co_return true;
}

// One client is one connection with at most one request in flight: the next is sent only after the
// last was answered or failed. A slower server therefore gets fewer requests rather than a growing
// queue. Each request gets a name of its own, built from the client's index and seq, and this is
// what lets the answers be matched to rows.
asio::awaitable<void> client(Load& load, int index) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    bool open = false;
    const std::string id = std::to_string(index) + "-";
    // A request begun just before the end is still awaited, for up to the timeout.
    for (long long seq = 0; Clock::now() < load.end; ++seq) {
        // The continue still advances seq, so a failed connect leaves a gap in the names. That is
        // harmless to the match, which looks only at names that have an answer.
        if (!co_await ensure_open(load, stream, buffer, open)) continue;
        std::string name = kNamePrefix + id + std::to_string(seq);
        auto request = create_request(load, name);
        // Appended on completion, so load.answers is in the order the answers came, with the
        // clients interleaved.
        load.answers.push_back(
            co_await send_one(load, stream, buffer, std::move(request), std::move(name), open));
        // The reads use the same connection, one after the other, and stop early when the load's
        // time is over.
        for (int n = 0; n < load.reads_per_create && Clock::now() < load.end; ++n) {
            // Gives up the remaining reads of this create; the outer loop reconnects for the next
            // create.
            if (!co_await ensure_open(load, stream, buffer, open)) break;
            // Read 0 after create load-3-17 is named read-3-17-0.
            std::string read = kReadPrefix + id + std::to_string(seq) + "-" + std::to_string(n);
            load.answers.push_back(
                co_await send_one(load, stream, buffer, read_request(load), std::move(read), open));
        }
    }
    // The last request may have failed and left the socket unusable, so an error from the shutdown
    // is dropped.
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// Writes name, status, latency, id, start and message, separated by tabs. The message comes last
// and may be empty, which leaves a trailing tab that split_tabs knows about. A path that cannot be
// opened gives false, and run_load then exits with 1.
bool write_answers(const std::string& path, const std::vector<Answer>& answers) {
    std::ofstream out(path);
    for (const auto& a : answers) {
        out << a.name << '\t' << a.status << '\t' << a.latency_us << '\t' << a.id << '\t'
            << a.start_ms << '\t' << a.message << '\n';
    }
    return static_cast<bool>(out);
}

// run: creates only; mixed: reads as well, and the start on the wall clock printed first.
int run_load(const std::vector<std::string>& args, bool mixed) {
    // args no longer holds the command itself, so READS is the seventh value, at index 6.
    const bool reads_given = mixed && args.size() == 7;
    if (args.size() != 6 && !reads_given) {
        std::cerr << (mixed
                          ? "usage: load_client mixed PORT TOKEN CLIENTS SECONDS TIMEOUT ANSWERS "
                            "[READS]\n"
                          : "usage: load_client run PORT TOKEN CLIENTS SECONDS TIMEOUT ANSWERS\n");
        return 2;
    }
    Load load;
    load.endpoint = {asio::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(std::stoi(args[0]))};
    load.token = args[1];
    const int clients = std::stoi(args[2]);
    load.timeout = std::chrono::seconds(std::stoi(args[4]));
    if (mixed) load.reads_per_create = reads_given ? std::stoi(args[6]) : 1;
    // Both ends are fixed before any client starts, so all clients share one time line and stop
    // together.
    load.begin = Clock::now();
    load.end = load.begin + std::chrono::seconds(std::stoi(args[3]));
    // The wall clock is read right after begin, so that begin_unix_ms and a start_ms of 0 mean
    // nearly the same moment. load_events relies on this when it places outside events among the
    // answers.
    if (mixed) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // std::endl flushes, so a script that reads this output through a pipe or file sees the
        // start while the load is still running.
        std::cout << "begin_unix_ms="
                  << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
                  << std::endl;
    }

    // run() is called from this thread alone, so the coroutines take turns and may change load and
    // stopped without a lock. Calling it from more threads would need locks or a strand.
    asio::io_context io(1);
    // A client that throws would otherwise stop without a trace and leave its answers out.
    long long stopped = 0;
    for (int i = 0; i < clients; ++i) {
        // Called when a client ends, with a null pointer after a normal end. i is captured by
        // value because the loop variable is gone by then.
        asio::co_spawn(io, client(load, i), [&stopped, i](std::exception_ptr error) {
            if (!error) return;
            ++stopped;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "client " << i << " stopped: " << e.what() << '\n';
            }
        });
    }
    // Returns when no work is left, that is, when each client has seen the end of the load and had
    // its last request answered or timed out.
    io.run();
    if (load.connect_failures > 0)
        std::cerr << load.connect_failures << " connection attempts failed\n";
    // Refused requests and failed connects do not change the exit code; judging them is left to
    // match and scale-report. Only an answers file that could not be written or a client that
    // threw gives 1.
    return write_answers(args[5], load.answers) && stopped == 0 ? 0 : 1;
}

// Takes one line and drops its line feed, so the password is hashed without it.
int print_password_hash() {
    std::string password;
    std::getline(std::cin, password);
    auto hash = lw::accounts::HashPassword(password);
    if (!hash) {
        std::cerr << "cannot hash: " << hash.error() << '\n';
        return 1;
    }
    std::cout << *hash << '\n';
    return 0;
}

// A port bound by an explicit bind is never picked as the local port of a connect, which
// stops a connect to the closed port from meeting itself. The bind is tried every
// millisecond until the server has let the port go; with SO_REUSEADDR on both sides and this
// socket never listening, the server can bind and listen again while it is still held.
int hold_port(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: load_client hold-port PORT\n";
        return 2;
    }
    const asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::stoi(args[0]))};
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // The socket must be open before the option can be set, and the option must be set before the
    // bind to have an effect on it.
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    beast::error_code ec;
    const auto give_up = Clock::now() + 120s;
    // The comma runs the bind first and then tests ec, which each try sets anew. The loop ends on
    // the first success or after 120 s.
    while (socket.bind(endpoint, ec), ec && Clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    if (ec) {
        std::cerr << "cannot hold port " << args[0] << ": " << ec.message() << '\n';
        return 1;
    }
    // pause() returns after a handled signal, so it is called in a loop. The function never leaves
    // it, and the socket keeps the port until the process ends.
    for (;;) ::pause();
}

// ---- match ----

struct RunData {
    // Also names the run in the failure listing when info has no "database".
    std::string dir;
    // The key=value lines of the info file, all kept as text; info_or and rss_mb read them.
    std::map<std::string, std::string> info;
    std::vector<Answer> answers;                                   // the creates
    std::vector<Answer> reads;                                     // the list reads of mixed
    std::unordered_map<std::string, std::vector<long long>> rows;  // name -> ids
};

// std::getline reports no empty part after a final separator, so that part is added by hand:
// "a<TAB>b<TAB>" gives "a", "b" and "". An empty line gives no parts at all.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> parts;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, '\t')) parts.push_back(part);
    if (!line.empty() && line.back() == '\t') parts.emplace_back();
    return parts;
}

// Loads the three files of one run. A file that cannot be opened leaves its part of RunData empty;
// the figures are then worked out from what is there.
RunData read_run(const std::string& dir) {
    RunData run;
    run.dir = dir;
    std::string line;
    std::ifstream info(dir + "/info");
    while (std::getline(info, line)) {
        // Splits at the first equals sign only, so a value may contain more of them. Of two lines
        // with the same key the later one wins.
        auto eq = line.find('=');
        if (eq != std::string::npos) run.info[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::ifstream answers(dir + "/answers.tsv");
    while (std::getline(answers, line)) {
        auto f = split_tabs(line);
        // Needs the five columns up to the start time; the message may be absent. This also keeps
        // f[0] valid on an empty line.
        if (f.size() < 5) continue;
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        auto& into = f[0].rfind(kReadPrefix, 0) == 0 ? run.reads : run.answers;
        into.push_back({f[0], std::stoi(f[1]), std::stoll(f[2]), std::stoll(f[3]), std::stoll(f[4]),
                        f.size() > 5 ? f[5] : ""});
    }
    std::ifstream rows(dir + "/rows.tsv");
    while (std::getline(rows, line)) {
        auto f = split_tabs(line);
        if (f.size() < 2 || f[1].rfind(kNamePrefix, 0) != 0) continue;  // seeded rows
        // Ids of rows with the same name collect in file order. measure takes more than one as
        // duplicates, and count_answer compares the answer with the first.
        run.rows[f[1]].push_back(std::stoll(f[0]));
    }
    return run;
}

// requests counts creates only, and ok, refused, server_errors and no_answer add up to it. The
// counts in the next two lines come from holding the answers against the rows and may overlap with
// those.
struct Figures {
    long long requests = 0, ok = 0, refused = 0, server_errors = 0, no_answer = 0;
    long long lost = 0, duplicated = 0, stored_after_refusal = 0, stored_without_answer = 0;
    long long wrong_id = 0, unasked_rows = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0, longest_gap_s = 0;
    std::map<std::string, long long> failures;  // "status message" -> count
};

// Picks an existing value and never interpolates; the input must be in ascending order. With 200
// latencies and q = 0.99 the position is 0.99 * 199 = 197.01, cut to index 197. An empty list
// gives 0.
double percentile_ms(std::vector<long long>& sorted_us, double q) {
    if (sorted_us.empty()) return 0;
    auto at = static_cast<std::size_t>(q * static_cast<double>(sorted_us.size() - 1));
    return static_cast<double>(sorted_us[at]) / 1000.0;
}

// The longest time in which no create succeeded: shows how long a fault was felt.
double longest_gap_s(const std::vector<Answer>& answers, double seconds) {
    // The start and the end of the load count as marks, so a silence at either edge is seen. For
    // 10 s with 200s at 1 s and 7 s the marks are 0, 1, 7 and 10 s, and the result is 6. With no
    // 200 at all it is the whole 10 s.
    std::vector<double> done{0, seconds * 1000.0};
    for (const auto& a : answers)
        if (a.status == 200) done.push_back(static_cast<double>(a.start_ms) + a.latency_us / 1e3);
    std::sort(done.begin(), done.end());
    double gap = 0;
    for (std::size_t i = 1; i < done.size(); ++i) gap = std::max(gap, done[i] - done[i - 1]);
    return gap / 1000.0;
}

// Puts one create into exactly one of ok, no_answer, server_errors and refused, then checks its
// name against the rows. Only 200 counts as success; any other status below 500, even a 201, goes
// to refused.
void count_answer(const Answer& a, const RunData& run, Figures& f) {
    auto row = run.rows.find(a.name);
    const bool stored = row != run.rows.end();
    if (a.status == 200) {
        ++f.ok;
        // The client was told the row exists and it does not: the worst outcome, and one that
        // meets_bar does not allow.
        if (!stored) ++f.lost;
        if (stored && row->second.front() != a.id) ++f.wrong_id;
        return;
    }
    f.failures[(a.status ? std::to_string(a.status) : "no answer") + " " + a.message]++;
    if (a.status == 0) {
        ++f.no_answer;
        // Not held against the run by meets_bar: the client was promised nothing, and a cut
        // connection cannot tell it whether the create went through.
        if (stored) ++f.stored_without_answer;
        return;
    }
    if (a.status >= 500) ++f.server_errors;
    if (a.status < 500) ++f.refused;
    // Reached for every status other than 0 and 200, so a 5xx whose row exists counts here as well
    // as in server_errors.
    if (stored) ++f.stored_after_refusal;
}

// First goes from answers to rows (lost, refused but stored), then from rows to answers
// (duplicated, never asked for). Both directions are needed, as neither shows what the other
// finds.
Figures measure(const RunData& run) {
    Figures f;
    std::unordered_map<std::string, int> asked;
    std::vector<long long> latencies;
    for (const auto& a : run.answers) {
        ++f.requests;
        asked[a.name]++;
        // Requests without an answer are left out, so the percentiles describe replies and are not
        // pulled up to the timeout.
        if (a.status != 0) latencies.push_back(a.latency_us);
        count_answer(a, run, f);
    }
    for (const auto& [name, ids] : run.rows) {
        // Counts the extra rows, not the names: three rows under one name add 2.
        if (ids.size() > 1) f.duplicated += static_cast<long long>(ids.size() - 1);
        if (!asked.count(name)) ++f.unasked_rows;
    }
    std::sort(latencies.begin(), latencies.end());
    f.p50_ms = percentile_ms(latencies, 0.50);
    f.p99_ms = percentile_ms(latencies, 0.99);
    f.max_ms = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1000.0;
    const std::string seconds = run.info.count("seconds") ? run.info.at("seconds") : "0";
    f.longest_gap_s = longest_gap_s(run.answers, std::stod(seconds));
    return f;
}

// The fallback is used only when the key is absent. A key with nothing after its equals sign gives
// the empty string.
std::string info_or(const RunData& run, const std::string& key, const std::string& fallback) {
    auto it = run.info.find(key);
    return it == run.info.end() ? fallback : it->second;
}

std::string fixed(double value, int digits) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

// The service's memory goals, apart from the bar: RSS at the end of the load, and RSS a few
// seconds later against the RSS before it. MB here is 10^6 bytes; /proc counts kB of 1024.
constexpr double kEndRssGoalMb = 40.0;
// A ratio: with 20 MB when idle, up to 30 MB a few seconds after the load still meets it.
constexpr double kSettledOverIdleGoal = 1.5;

// Gives nothing unless the value consists of digits alone, so an absent key, an empty value or
// "39000 kB" all read as unknown. 39062 kB is 39.999 MB and 39063 kB is 40.001 MB, so the 40 MB
// goal lies between these two.
std::optional<double> rss_mb(const RunData& run, const std::string& key) {
    const std::string kb = info_or(run, key, "");
    // Takes an unsigned char because std::isdigit is undefined for negative char values.
    auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (kb.empty() || !std::all_of(kb.begin(), kb.end(), digit)) return std::nullopt;
    return std::stod(kb) * 1024.0 / 1e6;
}

std::string rss_figures(const RunData& run) {
    auto show = [&](const char* key) {
        auto mb = rss_mb(run, key);
        return mb ? fixed(*mb, 1) : std::string("?");
    };
    return show("rss_idle_kb") + " / " + show("rss_end_kb") + " / " + show("rss_settled_kb");
}

std::string met(bool yes) {
    return yes ? "met" : "missed";
}

std::string end_rss_goal(const RunData& run) {
    auto end = rss_mb(run, "rss_end_kb");
    if (!end) return "?";
    // The comparison uses the exact value and only the text is rounded: 39063 kB shows as "missed
    // (40.0 MB)".
    return met(*end <= kEndRssGoalMb) + " (" + fixed(*end, 1) + " MB)";
}

std::string settled_rss_goal(const RunData& run) {
    auto idle = rss_mb(run, "rss_idle_kb");
    auto settled = rss_mb(run, "rss_settled_kb");
    // Without a positive idle figure there is nothing to divide by, so the goal is shown as
    // unknown rather than met or missed.
    if (!idle || !settled || *idle <= 0) return "?";
    const double ratio = *settled / *idle;
    return met(ratio <= kSettledOverIdleGoal) + " (" + fixed(ratio, 2) + " x idle)";
}

// A figure that is unknown makes this false, although the table shows "?" for it. The answer goes
// into the "met" of the RESULT line and not into the exit code.
bool meets_memory_goals(const RunData& run) {
    auto end = rss_mb(run, "rss_end_kb");
    auto idle = rss_mb(run, "rss_idle_kb");
    auto settled = rss_mb(run, "rss_settled_kb");
    return end && idle && settled && *idle > 0 && *end <= kEndRssGoalMb &&
           *settled / *idle <= kSettledOverIdleGoal;
}

// Requests refused or left unanswered do not fail a run by themselves. The service must be
// reported as "running", so an info file without that key fails, while "recovered" fails only when
// it says "no": runs without a fault need not have it.
bool meets_bar(const RunData& run, const Figures& f) {
    auto service = run.info.find("service");
    return f.lost == 0 && f.duplicated == 0 && f.server_errors == 0 &&
           f.stored_after_refusal == 0 && f.wrong_id == 0 && f.unasked_rows == 0 &&
           service != run.info.end() && service->second == "running" &&
           info_or(run, "recovered", "-") != "no";
}

using TableRow = std::pair<std::string, std::vector<std::string>>;

// Each column as wide as its widest cell; no padding after the last.
void print_rows(const std::vector<TableRow>& rows) {
    std::size_t label_width = 0;
    std::vector<std::size_t> widths;
    for (const auto& [label, cells] : rows) {
        label_width = std::max(label_width, label.size());
        // Rows may have different numbers of cells; widths grows to the longest row.
        widths.resize(std::max(widths.size(), cells.size()));
        for (std::size_t i = 0; i < cells.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    }
    std::cout << std::left;
    for (const auto& [label, cells] : rows) {
        // A stream's width holds for the next output only, so it is set again before each padded
        // cell. The 3 is the gap between columns.
        std::cout.width(static_cast<std::streamsize>(label_width + 3));
        std::cout << label;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i + 1 < cells.size()) std::cout.width(static_cast<std::streamsize>(widths[i] + 3));
            std::cout << cells[i];
        }
        std::cout << '\n';
    }
}

void print_table(const std::vector<RunData>& runs, const std::vector<Figures>& figures) {
    using Cell = std::function<std::string(const RunData&, const Figures&)>;
    // Turns a pointer to a counter in Figures into a cell function, so plain counts need no lambda
    // of their own in the list below.
    auto number = [](long long Figures::*member) {
        return Cell(
            [member](const RunData&, const Figures& f) { return std::to_string(f.*member); });
    };
    const std::vector<std::pair<std::string, Cell>> rows = {
        {"database", [](auto& r, auto&) { return info_or(r, "database", "?"); }},
        {"fault", [](auto& r, auto&) { return info_or(r, "fault", "none"); }},
        {"database back during the load",
         [](auto& r, auto&) { return info_or(r, "recovered", "-"); }},
        {"clients x seconds",
         [](auto& r, auto&) {
             return info_or(r, "clients", "?") + " x " + info_or(r, "seconds", "?");
         }},
        {"requests", number(&Figures::requests)},
        {"  answered 200", number(&Figures::ok)},
        {"  answered 4xx", number(&Figures::refused)},
        {"  answered 5xx", number(&Figures::server_errors)},
        {"  no answer (cut or timed out)", number(&Figures::no_answer)},
        {"creates per second",
         [](auto& r, auto& f) {
             // Counts only creates answered 200. The fallback of 1 keeps the division defined when
             // info has no "seconds".
             return fixed(static_cast<double>(f.ok) / std::stod(info_or(r, "seconds", "1")), 0);
         }},
        {"latency p50 / p99 / max (ms)",
         [](auto&, auto& f) {
             return fixed(f.p50_ms, 1) + " / " + fixed(f.p99_ms, 1) + " / " + fixed(f.max_ms, 0);
         }},
        {"longest time without a 200 (s)",
         [](auto&, auto& f) { return fixed(f.longest_gap_s, 2); }},
        {"lost writes (200, no row)", number(&Figures::lost)},
        {"duplicated rows (same name)", number(&Figures::duplicated)},
        {"stored although refused", number(&Figures::stored_after_refusal)},
        {"stored without an answer", number(&Figures::stored_without_answer)},
        {"answered id differs from row id", number(&Figures::wrong_id)},
        {"rows nobody asked for", number(&Figures::unasked_rows)},
        {"server peak RSS (VmHWM)", [](auto& r, auto&) { return info_or(r, "peak_rss", "?"); }},
        {"server RSS idle / end / later (MB)", [](auto& r, auto&) { return rss_figures(r); }},
        {"  RSS at the end <= " + fixed(kEndRssGoalMb, 0) + " MB",
         [](auto& r, auto&) { return end_rss_goal(r); }},
        {"  RSS later <= " + fixed(kSettledOverIdleGoal, 1) + " x idle",
         [](auto& r, auto&) { return settled_rss_goal(r); }},
        {"server at the end", [](auto& r, auto&) { return info_or(r, "service", "?"); }},
    };
    std::vector<TableRow> table;
    for (const auto& [label, cell] : rows) {
        table.emplace_back(label, std::vector<std::string>{});
        // figures[i] must belong to runs[i]; match keeps to this by adding to both vectors in the
        // same step.
        for (std::size_t i = 0; i < runs.size(); ++i)
            table.back().second.push_back(cell(runs[i], figures[i]));
    }
    table.emplace_back("verdict", std::vector<std::string>{});
    for (std::size_t i = 0; i < runs.size(); ++i)
        table.back().second.push_back(meets_bar(runs[i], figures[i]) ? "PASS" : "FAIL");
    print_rows(table);
}

// The `most` most frequent of `counts` ("what" -> how often), the most frequent first.
void print_most_frequent(const std::map<std::string, long long>& counts, std::size_t most) {
    // The count comes first in the pair, so that pairs sort by it. Sorting through reverse
    // iterators puts the largest first; equal counts come in reverse order of their text.
    std::vector<std::pair<long long, std::string>> top;
    for (const auto& [what, count] : counts) top.emplace_back(count, what);
    std::sort(top.rbegin(), top.rend());
    for (std::size_t k = 0; k < top.size() && k < most; ++k)
        std::cout << "  " << top[k].first << " x " << top[k].second << '\n';
}

// What stood in the way of the database coming back, and the most frequent failure answers
// of each run, so a failing run says what went wrong.
void print_failures(const std::vector<RunData>& runs, const std::vector<Figures>& figures) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string detail = info_or(runs[i], "fault_detail", "");
        if (!detail.empty())
            std::cout << "\nfault on " << info_or(runs[i], "database", runs[i].dir) << ": "
                      << detail << '\n';
        if (figures[i].failures.empty()) continue;
        std::cout << "\nfailure answers on " << info_or(runs[i], "database", runs[i].dir) << ":\n";
        print_most_frequent(figures[i].failures, 8);
    }
}

// The line bench/all.sh reads: the worst run's end RSS, its idle RSS as the figure to compare
// with, and the worst ratio of the RSS after the load to the idle RSS.
void print_result(const std::vector<RunData>& runs, bool all_pass) {
    // The printed end and idle come from the same run, the one with the largest end; the ratio may
    // come from another. With run A at 20 idle, 30 end, 24 later and run B at 10, 25, 14, the line
    // says ours=30.0 peer=20.0 ratio=1.40.
    double end = 0, idle = 0, ratio = 0;
    bool met_all = all_pass;
    for (const auto& run : runs) {
        met_all = met_all && meets_memory_goals(run);
        auto run_end = rss_mb(run, "rss_end_kb");
        auto run_idle = rss_mb(run, "rss_idle_kb");
        auto run_settled = rss_mb(run, "rss_settled_kb");
        // Such a run adds no figures, but meets_memory_goals has already turned met_all to false
        // for it.
        if (!run_end || !run_idle || !run_settled || *run_idle <= 0) continue;
        if (*run_end > end) {
            end = *run_end;
            idle = *run_idle;
        }
        ratio = std::max(ratio, *run_settled / *run_idle);
    }
    std::cout << "\nRESULT name=load ours=" << fixed(end, 1) << " peer=" << fixed(idle, 1)
              << " ratio=" << fixed(ratio, 2) << " goal=rss<=" << fixed(kEndRssGoalMb, 0)
              << "MB,<=" << fixed(kSettledOverIdleGoal, 1)
              << "xidle met=" << (met_all ? "yes" : "no") << " unit=MB\n";
}

int match(const std::vector<std::string>& dirs) {
    if (dirs.empty()) {
        std::cerr << "usage: load_client match RUN_DIR...\n";
        return 2;
    }
    std::vector<RunData> runs;
    std::vector<Figures> figures;
    bool all_pass = true;
    for (const auto& dir : dirs) {
        runs.push_back(read_run(dir));
        figures.push_back(measure(runs.back()));
        all_pass = all_pass && meets_bar(runs.back(), figures.back());
    }
    print_table(runs, figures);
    print_failures(runs, figures);
    print_result(runs, all_pass);
    // Follows the bar alone; the RESULT line may say met=no while this is 0, when only a memory
    // goal was missed.
    return all_pass ? 0 : 1;
}

// ---- scale-report ----

// The faults of bench/scale.sh in the order it applies them, each from the event that starts
// it until the next one starts; an answer belongs to the fault during which it came.
const std::vector<std::pair<std::string, std::string>> kPhases = {
    {"before the faults", ""},
    {"instance killed", "kill"},
    {"failover", "primary_stop"},
    {"PgBouncer restart", "bouncer_stop"},
};

// How long after the promotion the failover may still fail requests.
constexpr double kFailoverGraceS = 2.0;

// Each event_NAME of info (Unix ms) as seconds since the load began.
std::map<std::string, double> load_events(const RunData& run) {
    // With begin_unix_ms=1000000 the line event_kill=1012500 becomes "kill" at 12.5 s. Without a
    // begin no event can be placed, and the result is empty, so phase_figures knows only the time
    // before the faults.
    std::map<std::string, double> events;
    const std::string begin = info_or(run, "begin_unix_ms", "");
    if (begin.empty()) return events;
    for (const auto& [key, value] : run.info) {
        if (key.rfind("event_", 0) != 0 || value.empty()) continue;
        // Drops the six characters of "event_", leaving the names that kPhases and
        // failover_figures look up.
        events[key.substr(6)] = (std::stod(value) - std::stod(begin)) / 1000.0;
    }
    return events;
}

double started_s(const Answer& a) {
    return static_cast<double>(a.start_ms) / 1000.0;
}

// The moment the reply was complete or the request failed; phases and the time line assign
// outcomes by it.
double answered_s(const Answer& a) {
    return started_s(a) + static_cast<double>(a.latency_us) / 1e6;
}

// HAProxy's own error pages are HTML; the service answers JSON even when it fails.
bool from_balancer(const Answer& a) {
    // Works on what read_reply keeps of a body that is not JSON, its first 80 bytes, so the tag
    // has to stand within them.
    return a.status >= 500 && a.message.find("<html>") != std::string::npos;
}

struct PhaseFigures {
    std::string name;
    // Half-open, from inclusive and to exclusive, so an answer at a boundary belongs to the later
    // phase. The last phase keeps the huge end and takes every late answer.
    double from = 0, to = 1e18;  // seconds since the load began
    long long answers = 0, ok = 0, failures = 0, no_answer = 0, service_5xx = 0, balancer_5xx = 0;
    long long unanswered_stored = 0;  // creates without an answer whose row exists
    // -1 means that nothing failed in this phase; real start times are never negative.
    double last_failure_start = -1;
    std::map<std::string, long long> why;
};

std::vector<PhaseFigures> phase_figures(const RunData& run,
                                        const std::map<std::string, double>& events) {
    // Builds the phases first, then sorts creates and reads into them. With kill at 10 s and
    // primary_stop at 25 s the phases are 0 to 10, 10 to 25 and 25 onwards. This needs the events
    // to have happened in the order of kPhases.
    std::vector<PhaseFigures> phases;
    for (const auto& [name, starts] : kPhases) {
        if (!starts.empty() && !events.count(starts)) continue;  // the fault did not happen
        PhaseFigures p;
        p.name = name;
        p.from = starts.empty() ? 0 : events.at(starts);
        // A phase ends where the next one that did happen begins, so a skipped fault leaves no
        // hole.
        if (!phases.empty()) phases.back().to = p.from;
        phases.push_back(p);
    }
    auto count = [&](const Answer& a) {
        const double at = answered_s(a);
        for (auto& p : phases) {
            if (at < p.from || at >= p.to) continue;
            ++p.answers;
            if (a.status == 200) {
                ++p.ok;
                return;
            }
            ++p.failures;
            // The phase is chosen by the time of the answer, but this is the time of sending,
            // which may lie before the phase began. failover_figures allows for that.
            p.last_failure_start = std::max(p.last_failure_start, started_s(a));
            if (a.status == 0) ++p.no_answer;
            // Reads never match here, because run.rows holds only names that start with
            // kNamePrefix.
            if (a.status == 0 && run.rows.count(a.name)) ++p.unanswered_stored;
            // Asked first because the balancer's pages are 5xx as well; the other branch then
            // holds only the service's own.
            if (from_balancer(a)) {
                ++p.balancer_5xx;
            } else if (a.status >= 500) {
                ++p.service_5xx;
            }
            const bool read = a.name.rfind(kReadPrefix, 0) == 0;
            p.why[std::string(read ? "read " : "create ") +
                  (a.status ? std::to_string(a.status) : "no answer") + " " +
                  a.message.substr(0, 90)]++;
            return;
        }
    };
    for (const auto& a : run.answers) count(a);
    for (const auto& a : run.reads) count(a);
    return phases;
}

// The pointer leads into the given vector and is valid only while that is neither changed nor
// destroyed. A null result means the fault did not happen in this run.
const PhaseFigures* find_phase(const std::vector<PhaseFigures>& phases, const std::string& name) {
    for (const auto& p : phases)
        if (p.name == name) return &p;
    return nullptr;
}

// Per second: creates and reads started, answered 200 and failed (by the second of their
// answer), the balancer's own 5xx among the failures, and the faults' events.
void print_timeline(const RunData& run, const std::map<std::string, double>& events) {
    struct Second {
        long long c_started = 0, c_ok = 0, c_failed = 0, r_started = 0, r_ok = 0, r_failed = 0;
        long long balancer = 0;
        std::string events;
    };
    std::vector<Second> seconds;
    // Grows the list on demand, which also creates empty seconds in between, so quiet seconds
    // still get a line. 2.7 falls into second 2, and anything before the load into second 0. The
    // reference is good only until the next call, which may move the list.
    auto at = [&](double s) -> Second& {
        const auto i = static_cast<std::size_t>(std::max(0.0, s));
        if (seconds.size() <= i) seconds.resize(i + 1);
        return seconds[i];
    };
    auto count = [&](const Answer& a, bool read) {
        // One answer can touch two seconds: the one it was sent in and the one it came back in.
        // That is why started need not equal ok plus failed within a line.
        ++(read ? at(started_s(a)).r_started : at(started_s(a)).c_started);
        Second& done = at(answered_s(a));
        if (a.status == 200) {
            ++(read ? done.r_ok : done.c_ok);
            return;
        }
        ++(read ? done.r_failed : done.c_failed);
        if (from_balancer(a)) ++done.balancer;
    };
    for (const auto& a : run.answers) count(a, false);
    for (const auto& a : run.reads) count(a, true);
    // The map is sorted by name; pairs with the time first sort by time, so events sharing a
    // second are listed as they happened, such as "kill 12.50, promoted 12.90".
    std::vector<std::pair<double, std::string>> ordered;
    for (const auto& [name, s] : events) ordered.emplace_back(s, name);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [s, name] : ordered) {
        Second& second = at(s);
        second.events += (second.events.empty() ? "" : ", ") + name + " " + fixed(s, 2);
    }
    std::vector<TableRow> table;
    table.emplace_back("second", std::vector<std::string>{"creates", "ok", "failed", "reads", "ok",
                                                          "failed", "balancer 5xx", "events"});
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        const Second& s = seconds[i];
        table.emplace_back(
            std::to_string(i),
            std::vector<std::string>{std::to_string(s.c_started), std::to_string(s.c_ok),
                                     std::to_string(s.c_failed), std::to_string(s.r_started),
                                     std::to_string(s.r_ok), std::to_string(s.r_failed),
                                     std::to_string(s.balancer), s.events});
    }
    std::cout << "time line (creates and reads started in each second; ok and failed by the "
                 "second of their answer)\n";
    print_rows(table);
}

void print_phases(const std::vector<PhaseFigures>& phases) {
    std::vector<TableRow> table;
    // Adds one line with a cell per phase. Each call walks phases in the same order, which is what
    // keeps a phase in one column.
    auto row = [&](const std::string& label, auto cell) {
        table.emplace_back(label, std::vector<std::string>{});
        for (const auto& p : phases) table.back().second.push_back(cell(p));
    };
    row("fault", [](const PhaseFigures& p) { return p.name; });
    row("from second", [](const PhaseFigures& p) { return fixed(p.from, 2); });
    row("answers", [](const PhaseFigures& p) { return std::to_string(p.answers); });
    row("  200", [](const PhaseFigures& p) { return std::to_string(p.ok); });
    row("  failed", [](const PhaseFigures& p) { return std::to_string(p.failures); });
    row("    5xx from the balancer",
        [](const PhaseFigures& p) { return std::to_string(p.balancer_5xx); });
    row("    5xx from the service",
        [](const PhaseFigures& p) { return std::to_string(p.service_5xx); });
    row("    no answer", [](const PhaseFigures& p) { return std::to_string(p.no_answer); });
    row("      of them creates stored",
        [](const PhaseFigures& p) { return std::to_string(p.unanswered_stored); });
    std::cout << "\nfailures by fault (by the time of their answer)\n";
    print_rows(table);
    for (const auto& p : phases) {
        if (p.why.empty()) continue;
        std::cout << "\nfailures during \"" << p.name << "\":\n";
        print_most_frequent(p.why, 6);
    }
}

struct Goal {
    std::string name;
    bool met = false;
    std::string detail;
};

// The failover's figures: how long after the primary's stop requests still failed (by their
// start), against the time the promotion took plus the grace.
struct Failover {
    // True only when both the stop of the primary and the promotion are on record; otherwise the
    // other fields stay 0.
    bool happened = false;
    // Both count from the stop of the primary: until the last failing request was sent, and until
    // promotion plus grace.
    double outage_s = 0, allowed_s = 0;
    // Requests sent after the allowed time: those that still failed, and those answered 200.
    long long late_failures = 0, ok_after = 0;
};

Failover failover_figures(const RunData& run, const std::map<std::string, double>& events,
                          const std::vector<PhaseFigures>& phases) {
    Failover f;
    const PhaseFigures* phase = find_phase(phases, "failover");
    if (!phase || !events.count("promoted")) return f;
    f.happened = true;
    // With the stop at 25 s and the promotion at 31.5 s the deadline is 33.5 s and allowed_s is
    // 8.5. If the last failing request was sent at 32.2 s, outage_s is 7.2.
    const double stop = phase->from, deadline = events.at("promoted") + kFailoverGraceS;
    f.allowed_s = deadline - stop;
    // The difference is negative when nothing failed (-1) or when the last failing request was
    // sent before the stop; both count as no outage.
    f.outage_s = std::max(0.0, phase->last_failure_start - stop);
    // Answers that came during the failover; one that hung into the next fault counts there
    // (and shows among the slowest answers).
    auto count = [&](const Answer& a) {
        const double at = answered_s(a), sent = started_s(a);
        // Judged by the time of sending: a request sent before the deadline may fail after it
        // without counting as late.
        if (at < phase->from || at >= phase->to || sent <= deadline) return;
        ++(a.status == 200 ? f.ok_after : f.late_failures);
    };
    for (const auto& a : run.answers) count(a);
    for (const auto& a : run.reads) count(a);
    return f;
}

// The loss and duplicate goals cover the whole run, while the kill and failover goals look at
// their own phase. A fault that did not happen leaves its goal missed, so a run cannot pass by
// skipping one.
std::vector<Goal> scale_goals(const RunData& run, const Figures& figures,
                              const std::vector<PhaseFigures>& phases, const Failover& failover) {
    std::vector<Goal> goals;
    goals.push_back({"no acknowledged write lost (all faults)", figures.lost == 0,
                     std::to_string(figures.lost) + " answered 200 without a row"});
    goals.push_back({"no duplicated row", figures.duplicated == 0,
                     std::to_string(figures.duplicated) + " extra rows"});
    const PhaseFigures* kill = find_phase(phases, "instance killed");
    // The null test comes first in both uses of kill, since find_phase gives null when there was
    // no kill event. Failures of other kinds are shown in the detail but do not miss the goal.
    goals.push_back({"instance kill: no 5xx from the balancer", kill && kill->balancer_5xx == 0,
                     kill ? std::to_string(kill->balancer_5xx) + " balancer 5xx; " +
                                std::to_string(kill->failures) + " failures in all, " +
                                std::to_string(kill->no_answer) + " without an answer"
                          : "the kill did not happen"});
    goals.push_back(
        {"failover: failures only until promotion + " + fixed(kFailoverGraceS, 0) + " s",
         failover.happened && failover.late_failures == 0 && failover.ok_after > 0,
         failover.happened
             ? "last failing request started " + fixed(failover.outage_s, 2) +
                   " s after the stop (allowed " + fixed(failover.allowed_s, 2) + " s); " +
                   std::to_string(failover.late_failures) + " failed later, " +
                   std::to_string(failover.ok_after) + " answered 200 later"
             : "the failover did not happen"});
    // Only the exact value "met" passes; an info file without the key shows "not checked" and
    // misses the goal.
    const std::string sign_in = info_or(run, "sign_in", "not checked");
    goals.push_back({"sign-in and token through any instance", sign_in == "met",
                     info_or(run, "sign_in_detail", sign_in)});
    return goals;
}

// The answers that took longest, with when they were sent: a hung request shows here.
void print_slowest(const RunData& run, double over_s) {
    // Holds pointers into run instead of copies, so run must stay unchanged while the list is in
    // use.
    std::vector<const Answer*> slow;
    for (const auto* answers : {&run.answers, &run.reads})
        for (const auto& a : *answers)
            if (static_cast<double>(a.latency_us) / 1e6 > over_s) slow.push_back(&a);
    if (slow.empty()) return;
    std::sort(slow.begin(), slow.end(),
              [](const Answer* a, const Answer* b) { return a->latency_us > b->latency_us; });
    std::cout << "\nanswers slower than " << fixed(over_s, 0) << " s (" << slow.size() << "):\n";
    // Prints the ten slowest at most; the heading above gives the full number.
    for (std::size_t i = 0; i < slow.size() && i < 10; ++i) {
        const Answer& a = *slow[i];
        std::cout << "  " << a.name << " sent at " << fixed(started_s(a), 2) << " s, took "
                  << fixed(static_cast<double>(a.latency_us) / 1e6, 2)
                  << " s: " << (a.status ? std::to_string(a.status) : "no answer") << " "
                  << a.message.substr(0, 80) << '\n';
    }
}

int scale_report(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: load_client scale-report RUN_DIR\n";
        return 2;
    }
    // The steps build on each other: the phases need the events, and the failover figures need
    // both.
    const RunData run = read_run(args[0]);
    const Figures figures = measure(run);
    const auto events = load_events(run);
    const auto phases = phase_figures(run, events);
    const Failover failover = failover_figures(run, events, phases);

    print_timeline(run, events);
    print_phases(phases);
    print_slowest(run, 10);
    long long reads_ok = 0;
    // The comparison adds 1 for a read answered 200 and 0 for any other.
    for (const auto& a : run.reads) reads_ok += a.status == 200;
    std::vector<TableRow> table = {
        {"clients x seconds",
         {info_or(run, "clients", "?") + " x " + info_or(run, "seconds", "?")}},
        {"creates: requests / 200",
         {std::to_string(figures.requests) + " / " + std::to_string(figures.ok)}},
        {"reads: requests / 200",
         {std::to_string(run.reads.size()) + " / " + std::to_string(reads_ok)}},
        {"creates: 4xx / 5xx / no answer",
         {std::to_string(figures.refused) + " / " + std::to_string(figures.server_errors) + " / " +
          std::to_string(figures.no_answer)}},
        {"lost writes (200, no row)", {std::to_string(figures.lost)}},
        {"duplicated rows (same name)", {std::to_string(figures.duplicated)}},
        {"stored although refused", {std::to_string(figures.stored_after_refusal)}},
        {"stored without an answer", {std::to_string(figures.stored_without_answer)}},
        {"answered id differs from row id", {std::to_string(figures.wrong_id)}},
        {"rows nobody asked for", {std::to_string(figures.unasked_rows)}},
        {"create latency p50 / p99 / max (ms)",
         {fixed(figures.p50_ms, 1) + " / " + fixed(figures.p99_ms, 1) + " / " +
          fixed(figures.max_ms, 0)}},
        {"primary stop -> promoted (s)",
         {events.count("promoted") && events.count("primary_stop")
              ? fixed(events.at("promoted") - events.at("primary_stop"), 2)
              : "-"}},
        {"PgBouncer restart", {info_or(run, "bouncer_restart", "-")}},
        {"balancer retries", {info_or(run, "balancer_retries", "-")}},
        {"instances at the end", {info_or(run, "instances_end", "?")}},
        {"  in flight / pool in use / waiting", {info_or(run, "instances_idle", "?")}},
    };
    std::cout << "\nsummary\n";
    print_rows(table);

    const auto goals = scale_goals(run, figures, phases, failover);
    // The loop visits every goal even after a miss, so the table shows all of them and not just
    // the first that failed.
    bool all_met = true;
    std::vector<TableRow> goal_rows;
    for (const auto& g : goals) {
        all_met = all_met && g.met;
        goal_rows.emplace_back(g.name, std::vector<std::string>{met(g.met), g.detail});
    }
    std::cout << "\ngoals\n";
    print_rows(goal_rows);
    // The share of the allowed time that was used: 7.2 s of 8.5 s gives 0.85, and up to 1 is
    // within the goal. Without a failover allowed_s is 0, and so is the ratio.
    const double ratio = failover.allowed_s > 0 ? failover.outage_s / failover.allowed_s : 0;
    std::cout << "\nRESULT name=scale ours=" << fixed(failover.outage_s, 2)
              << " peer=" << fixed(failover.allowed_s, 2) << " ratio=" << fixed(ratio, 2)
              << " goal=failover<=promotion+" << fixed(kFailoverGraceS, 0)
              << "s,no-loss,no-dup,no-5xx-on-kill,tokens met=" << (all_met ? "yes" : "no")
              << " unit=s\n";
    // Unlike match, where memory goals are only reported, any missed goal here gives exit 1.
    return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args.front();
    // The command is taken off, so that each handler finds its own first argument at index 0.
    if (!args.empty()) args.erase(args.begin());
    if (command == "token") return sign_in();
    if (command == "hash") return print_password_hash();
    if (command == "run") return run_load(args, false);
    if (command == "mixed") return run_load(args, true);
    if (command == "scale-report") return scale_report(args);
    if (command == "match") return match(args);
    if (command == "hold-port") return hold_port(args);
    // Reached without a command or with an unknown one. Exit 2 stands for wrong usage here and in
    // the handlers, apart from 1 for a failed run or a missed goal.
    std::cerr << "usage: load_client token | hash | run ... | mixed ... | match RUN_DIR... | "
                 "scale-report RUN_DIR | hold-port PORT\n";
    return 2;
}
