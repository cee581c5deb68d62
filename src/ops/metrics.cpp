/*
 * Counts what the server, the database, uploads and mail do, and writes the totals as Prometheus
 * text. start_metrics binds the route table and installs the hooks; from then on an event is
 * counted in the shard of the thread it happens on, and a finished request in that shard's slot
 * for its route or, if unmatched, for its method. Counting is a matter of atomic additions without
 * a lock. scrape() adds up the shards while counting goes on, so its figures are not a snapshot of
 * one instant. Bind the routes before serving, since the slot arrays are put in place without
 * synchronization.
 */
#include "ops/metrics.hpp"

#include <map>
#include <thread>

#include "net/mail.hpp"
#include "ops/process_stats.hpp"
#include "ops/prometheus_text.hpp"
#include "storage/upload.hpp"
#include "store/database.hpp"
#include "store/model.hpp"
#include "util/build_info.hpp"

namespace lw::ops {

namespace {

// Threads beyond the eighth share a shard with an earlier one: the first and the ninth both get
// shard 0. The counts stay right because they are atomic; sharing costs some contention.
constexpr std::size_t kShards = 8;
constexpr std::size_t kStatusSlots = 16;
constexpr std::size_t kDialects = 3;
// Indexed by the numeric value of store::Dialect, as in statement_run, so the names must stand in
// the order of that enum's values. A further kind needs a name here and a higher kDialects, or
// statement_run drops its counts.
constexpr std::array<std::string_view, kDialects> kDialectNames = {"postgres", "mysql", "sqlite"};

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<std::int64_t>;

// Enough for plain counts: no other data is read on the strength of one of them.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

// The body sizes of one route's requests or answers: counts per bucket (not cumulative) and
// the bytes in all.
struct Metrics::SizeHistogram {
    // One bucket more than there are bounds; the last takes sizes above the greatest bound.
    std::array<Counter, kBodySizeBounds.size() + 1> buckets{};
    Counter bytes{0};

    // Picks the first bucket whose bound is not below the size, so the bounds are inclusive, as
    // Prometheus has them: 64 bytes go to bucket 0, 65 to bucket 1, and anything over 67108864 to
    // bucket 11, past the last bound.
    void count(std::uint64_t size) {
        std::size_t bucket = 0;
        while (bucket < kBodySizeBounds.size() && double(size) > kBodySizeBounds[bucket]) ++bucket;
        buckets[bucket].fetch_add(1, kRelaxed);
        bytes.fetch_add(size, kRelaxed);
    }
};

// The counters of one route (or one method of the unmatched requests) in one shard. Statuses
// take the first free slot; a status beyond the slots is counted as "other".
struct Metrics::Slot {
    // The code a slot stands for, 0 while it is free; by_status at the same index has its count. A
    // claimed slot is not given back, so the pairing holds as long as the Slot lives.
    std::array<std::atomic<int>, kStatusSlots> status{};
    std::array<Counter, kStatusSlots> by_status{};
    Counter other_status{0};
    std::array<Counter, kLatencyBounds.size() + 1> latency_buckets{};  // not cumulative
    Counter latency_ns{0};
    SizeHistogram request_body;
    SizeHistogram response_body;

    // Scans from the front for the code or for a free slot to claim, which keeps a code to one
    // slot per shard. With 200 in slot 0 and 404 in slot 1, a first 500 claims slot 2.
    void count_status(int code) {
        for (std::size_t i = 0; i < kStatusSlots; ++i) {
            int seen = status[i].load(std::memory_order_acquire);
            // If another thread claims the slot first, the exchange puts that thread's code into
            // seen: the same code is then counted here, a different one moves on to the next slot.
            // The strong form matters, since a spurious failure would leave seen at 0 and pass
            // over a free slot.
            if (seen == 0 && status[i].compare_exchange_strong(seen, code)) seen = code;
            if (seen == code) {
                by_status[i].fetch_add(1, kRelaxed);
                return;
            }
        }
        other_status.fetch_add(1, kRelaxed);
    }

    // An answer after 300 microseconds is 0.0003 s: it passes the bounds 0.0001 and 0.00025 and
    // lands in bucket 2, up to 0.0005. The sum is kept in whole nanoseconds so that it is an
    // integer addition; write_latency turns it into seconds.
    void count_latency(std::chrono::nanoseconds latency) {
        double seconds = std::chrono::duration<double>(latency).count();
        std::size_t bucket = 0;
        while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
        latency_buckets[bucket].fetch_add(1, kRelaxed);
        latency_ns.fetch_add(static_cast<std::uint64_t>(latency.count()), kRelaxed);
    }
};

// Aligned to 64 bytes, the usual cache line, so that threads counting in neighbouring shards do
// not contend for one line.
struct alignas(64) Metrics::Shard {
    // Signed, because a request that ends on another thread than it began on takes one shard's
    // gauge below zero. A single shard's value means nothing by itself; the sum does.
    Gauge in_flight{0};
    Gauge connections{0};
    std::array<Counter, kDialects> statements{};
    std::array<Counter, kDialects> statements_failed{};
    Counter uploads_stored{0};
    Counter uploads_failed{0};
    Counter mails_sent{0};
    Counter mails_failed{0};
    std::unique_ptr<Slot[]> slots;  // the routes, then kUnmatchedMethods
};

// The shards start without slots: until bind_routes there are no counters per route, while the
// gauges and the counters behind the hooks already work.
Metrics::Metrics() : shards_(new Shard[kShards]) {
    // Without /proc, the time the counters were made comes close.
    start_time_ = read_process_start_time().value_or(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Defined here because destroying shards_ needs the complete Shard, which the header just
// declares.
Metrics::~Metrics() = default;

// Keeps a pointer into the router's own table, so the router must outlive the counting. Each shard
// gets one slot per route and one per unmatched method: 20 routes make 28 slots. Binding again
// would throw away the counts per route.
void Metrics::bind_routes(const http::Router& router) {
    routes_ = router.routes().data();
    route_count_ = router.routes().size();
    for (std::size_t i = 0; i < kShards; ++i) {
        shards_[i].slots.reset(new Slot[route_count_ + kUnmatchedMethods.size()]);
    }
}

// Hands out shard numbers in turn as threads make their first count. The number then stays with
// the thread, so later calls touch no shared variable to find their shard.
Metrics::Shard& Metrics::my_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t mine = next.fetch_add(1, kRelaxed) % kShards;
    return shards_[mine];
}

// A route's index is its distance from the start of the bound table. A null route, or one from
// outside that table, is treated as unmatched.
std::size_t Metrics::slot_of(const http::Route* route, std::string_view method) const {
    if (route && route >= routes_ && route < routes_ + route_count_) {
        return static_cast<std::size_t>(route - routes_);
    }
    // The search stops at the last entry without comparing it, so an unlisted method lands on
    // "other": with 20 routes, PUT gives slot 23 and TRACE slot 27.
    std::size_t m = 0;
    while (m + 1 < kUnmatchedMethods.size() && kUnmatchedMethods[m] != method) ++m;
    return route_count_ + m;
}

void Metrics::connection_opened() {
    my_shard().connections.fetch_add(1, kRelaxed);
}

void Metrics::connection_closed() {
    my_shard().connections.fetch_sub(1, kRelaxed);
}

void Metrics::request_started() {
    my_shard().in_flight.fetch_add(1, kRelaxed);
}

void Metrics::request_finished(const http::Route* route, std::string_view method, int status,
                               std::chrono::nanoseconds latency, std::uint64_t request_body_bytes,
                               std::uint64_t response_body_bytes) {
    Shard& shard = my_shard();
    // Done before the check for slots, so that the number in flight comes down again even when no
    // routes are bound.
    shard.in_flight.fetch_sub(1, kRelaxed);
    if (!shard.slots) return;  // no routes bound
    Slot& slot = shard.slots[slot_of(route, method)];
    slot.count_status(status);
    slot.count_latency(latency);
    slot.request_body.count(request_body_bytes);
    slot.response_body.count(response_body_bytes);
}

void Metrics::statement_run(store::Dialect dialect, bool failed) {
    auto kind = static_cast<std::size_t>(dialect);
    if (kind >= kDialects) return;
    Shard& shard = my_shard();
    // A failed statement counts here as well as below, so the total includes the failures.
    shard.statements[kind].fetch_add(1, kRelaxed);
    if (failed) shard.statements_failed[kind].fetch_add(1, kRelaxed);
}

void Metrics::upload_done(bool stored) {
    (stored ? my_shard().uploads_stored : my_shard().uploads_failed).fetch_add(1, kRelaxed);
}

void Metrics::mail_done(bool sent) {
    (sent ? my_shard().mails_sent : my_shard().mails_failed).fetch_add(1, kRelaxed);
}

// The reverse of slot_of, for labels: the first route_count_ slots are routes, and those after
// them share the name "unmatched" and differ by method.
std::string Metrics::slot_route(std::size_t slot) const {
    return slot < route_count_ ? routes_[slot].pattern : "unmatched";
}

std::string Metrics::slot_method(std::size_t slot) const {
    return std::string(slot < route_count_ ? std::string_view(routes_[slot].method)
                                           : kUnmatchedMethods[slot - route_count_]);
}

namespace {

// The callback must return a reference, since an atomic cannot be copied. The total is signed so
// that a gauge below zero in one shard is set off by the others: 5 and -2 give 3.
template <class Field>
std::int64_t sum_shards(const Metrics::Shard* shards, Field field) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < kShards; ++i)
        total += static_cast<std::int64_t>(field(shards[i]).load(kRelaxed));
    return total;
}

}  // namespace

void Metrics::write_requests(std::string& out) const {
    family(out, "lodgeway_http_requests_total", "counter",
           "HTTP requests answered, by route pattern, method and status.");
    // bind_routes fills all the shards together, so the first speaks for the rest. Without slots
    // the family's header stands alone.
    if (!shards_[0].slots) return;
    for (std::size_t s = 0; s < route_count_ + kUnmatchedMethods.size(); ++s) {
        // A code can sit in different slots in different shards, so the counts are joined by code
        // and not by index: 200 in slot 0 of one shard and in slot 3 of another become one sample.
        std::map<std::string, std::uint64_t> by_status;
        for (std::size_t i = 0; i < kShards; ++i) {
            const Slot& slot = shards_[i].slots[s];
            for (std::size_t k = 0; k < kStatusSlots; ++k) {
                int code = slot.status[k].load(std::memory_order_acquire);
                if (code != 0) by_status[std::to_string(code)] += slot.by_status[k].load(kRelaxed);
            }
            if (auto other = slot.other_status.load(kRelaxed)) by_status["other"] += other;
        }
        for (const auto& [status, count] : by_status) {
            sample(out, "lodgeway_http_requests_total",
                   {{"route", slot_route(s)}, {"method", slot_method(s)}, {"status", status}},
                   static_cast<double>(count));
        }
    }
}

void Metrics::write_latency(std::string& out) const {
    const char* name = "lodgeway_http_request_duration_seconds";
    family(out, name, "histogram", "Time from a whole request to its answer, by route pattern.");
    if (!shards_[0].slots) return;
    for (std::size_t s = 0; s < route_count_ + kUnmatchedMethods.size(); ++s) {
        std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
        std::uint64_t nanoseconds = 0;
        for (std::size_t i = 0; i < kShards; ++i) {
            const Slot& slot = shards_[i].slots[s];
            for (std::size_t b = 0; b < buckets.size(); ++b)
                buckets[b] += slot.latency_buckets[b].load(kRelaxed);
            nanoseconds += slot.latency_ns.load(kRelaxed);
        }
        // The number of requests is taken from the buckets just read, not from a counter of its
        // own, so it agrees with them even while requests are being counted.
        std::uint64_t count = 0;
        for (auto b : buckets) count += b;
        if (count == 0) continue;  // a route never asked for adds nothing
        histogram(out, name, {{"route", slot_route(s)}, {"method", slot_method(s)}}, kLatencyBounds,
                  buckets, static_cast<double>(nanoseconds) / 1e9);
    }
}

// Writes either direction: the member pointer picks request_body or response_body out of each
// slot. A slot without requests adds no series, as in write_latency.
void Metrics::write_body_sizes(std::string& out, const char* name, const char* help,
                               SizeHistogram Slot::*sizes) const {
    family(out, name, "histogram", help);
    if (!shards_[0].slots) return;
    for (std::size_t s = 0; s < route_count_ + kUnmatchedMethods.size(); ++s) {
        std::array<std::uint64_t, kBodySizeBounds.size() + 1> buckets{};
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < kShards; ++i) {
            const SizeHistogram& histogram_of_shard = shards_[i].slots[s].*sizes;
            for (std::size_t b = 0; b < buckets.size(); ++b)
                buckets[b] += histogram_of_shard.buckets[b].load(kRelaxed);
            bytes += histogram_of_shard.bytes.load(kRelaxed);
        }
        std::uint64_t count = 0;
        for (auto b : buckets) count += b;
        if (count == 0) continue;
        histogram(out, name, {{"route", slot_route(s)}, {"method", slot_method(s)}},
                  kBodySizeBounds, buckets, static_cast<double>(bytes));
    }
}

void Metrics::write_process(std::string& out) const {
    const Shard* sh = shards_.get();
    auto gauge = [&](const char* name, const char* help, double value) {
        family(out, name, "gauge", help);
        sample(out, name, {}, value);
    };
    auto counter = [&](const char* name, const char* help, double value) {
        family(out, name, "counter", help);
        sample(out, name, {}, value);
    };
    gauge("lodgeway_http_requests_in_flight", "Requests being answered now.",
          double(sum_shards(sh, [](const Shard& s) -> const Gauge& { return s.in_flight; })));
    gauge("lodgeway_http_open_connections", "Client connections open now.",
          double(sum_shards(sh, [](const Shard& s) -> const Gauge& { return s.connections; })));
    // Without a database the state keeps its initial values, and the pool's series are written all
    // the same.
    store::PoolState pool;
    if (store::Database* db = store::model()) pool = db->pool_state();
    gauge("lodgeway_db_pool_size", "Database connections the pool may open.", pool.size);
    gauge("lodgeway_db_pool_in_use", "Database connections leased to requests now.", pool.in_use);
    gauge("lodgeway_db_pool_waiting", "Requests waiting for a database connection now.",
          pool.waiting);
    counter("lodgeway_db_connect_attempts_total",
            "Database connections opened or reopened, successful or not.",
            double(pool.connect_attempts));
    counter("lodgeway_db_connect_failures_total",
            "Database connection attempts that failed (spaced out while it is unreachable).",
            double(pool.connect_failures));
    for (auto [name, help, failed] :
         {std::tuple{"lodgeway_db_statements_total", "Statements run, by database kind.", false},
          std::tuple{"lodgeway_db_statements_failed_total",
                     "Statements that failed, by database kind.", true}}) {
        family(out, name, "counter", help);
        for (std::size_t k = 0; k < kDialects; ++k) {
            // A copy: clang 14 cannot capture a structured binding.
            bool counts_failures = failed;
            auto total = sum_shards(sh, [&](const Shard& s) -> const Counter& {
                return counts_failures ? s.statements_failed[k] : s.statements[k];
            });
            sample(out, name, {{"database", std::string(kDialectNames[k])}}, double(total));
        }
    }
    counter(
        "lodgeway_uploads_stored_total", "Uploaded files stored in the storage back end.",
        double(sum_shards(sh, [](const Shard& s) -> const Counter& { return s.uploads_stored; })));
    counter(
        "lodgeway_uploads_failed_total", "Uploads the storage back end refused or missed.",
        double(sum_shards(sh, [](const Shard& s) -> const Counter& { return s.uploads_failed; })));
    counter("lodgeway_mails_sent_total", "Mails the mail service accepted.",
            double(sum_shards(sh, [](const Shard& s) -> const Counter& { return s.mails_sent; })));
    counter(
        "lodgeway_mails_failed_total", "Mails the mail service refused or never answered.",
        double(sum_shards(sh, [](const Shard& s) -> const Counter& { return s.mails_failed; })));

    // The series every Prometheus client's process collector gives, under their usual names.
    ProcessStats process = read_process_stats();
    // A figure that could not be read leaves out its whole family, header included, so that it is
    // not mistaken for a 0.
    auto optional_series = [&](const char* name, const char* type, const char* help,
                               std::optional<double> value) {
        if (!value) return;
        family(out, name, type, help);
        sample(out, name, {}, *value);
    };
    optional_series("process_cpu_seconds_total", "counter",
                    "Total user and system CPU time spent in seconds.", process.cpu_seconds);
    optional_series("process_open_fds", "gauge", "Number of open file descriptors.",
                    process.open_fds);
    optional_series("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                    process.max_fds);
    optional_series("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                    process.virtual_bytes);
    optional_series("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    process.resident_bytes);
    gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          start_time_);

    family(out, "lodgeway_build_info", "gauge",
           "Always 1; the labels name the version and commit the binary was built from.");
    sample(out, "lodgeway_build_info",
           {{"version", std::string(build_version())}, {"commit", std::string(build_commit())}}, 1);
}

std::string Metrics::scrape() const {
    std::string out;
    // A starting size that spares most regrowing during the appends below, not a limit.
    out.reserve(64 * 1024);
    write_requests(out);
    write_latency(out);
    write_body_sizes(out, "lodgeway_http_request_body_bytes",
                     "Size of request bodies as read (after chunked decoding), by route pattern.",
                     &Slot::request_body);
    write_body_sizes(out, "lodgeway_http_response_body_bytes",
                     "Size of answer bodies (none for HEAD), by route pattern.",
                     &Slot::response_body);
    write_process(out);
    return out;
}

// Made on first use; the language runs the initialization once even when threads race to it.
Metrics& metrics() {
    static Metrics instance;
    return instance;
}

void start_metrics(const http::Router& router) {
    metrics().bind_routes(router);
    store::set_statement_hook(
        [](store::Dialect dialect, bool failed) { metrics().statement_run(dialect, failed); });
    storage::set_upload_hook([](bool stored) { metrics().upload_done(stored); });
    net::set_mail_hook([](bool sent) { metrics().mail_done(sent); });
}

// The content type has to stay equal to the media_type of kScrapeMetricsShape, which is what the
// API document announces.
void scrape_metrics(http::Context& ctx) {
    ctx.response.text(200, "text/plain; version=0.0.4; charset=utf-8", metrics().scrape());
}

const api::OperationShape kScrapeMetricsShape = {
    .body = std::nullopt,
    .description =
        "Prometheus text format 0.0.4: requests by route, method and status, "
        "latencies, body sizes, connections, the database pool, uploads, mails and the "
        "process. Off with METRICS_ENABLED=false; on its own address with "
        "METRICS_ADDRESS.",
    .summary = "Metrics",
    .media_type = "text/plain; version=0.0.4; charset=utf-8",
};

}  // namespace lw::ops
