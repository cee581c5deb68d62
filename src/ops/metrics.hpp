#pragma once
// Process-wide counters for /metrics. Every count is an atomic in one of a few shards (a
// thread keeps to its shard), so counting never takes a lock; a scrape sums the shards.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/resource_description.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/value.hpp"

namespace lw::ops {

// Upper bounds of the latency histogram, in seconds (+Inf is implied). Most routes answer in
// well under a millisecond: the lowest bounds tell those apart.
inline constexpr std::array<double, 15> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Upper bounds of the request and answer body size histograms, in bytes: 64 B to 64 MiB in
// powers of 4 (+Inf is implied).
inline constexpr std::array<double, 11> kBodySizeBounds = {
    64, 256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864};

// Methods a request that matched no route is counted under; anything else is "other".
inline constexpr std::array<std::string_view, 8> kUnmatchedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"};

class Metrics : public http::ServerObserver {
  public:
    Metrics();
    ~Metrics() override;

    // Gives every route of `router` its own counters; before serving, with the router's
    // table complete (the route addresses are kept).
    void bind_routes(const http::Router& router);

    void connection_opened() override;
    void connection_closed() override;
    void request_started() override;
    void request_finished(const http::Route* route, std::string_view method, int status,
                          std::chrono::nanoseconds latency, std::uint64_t request_body_bytes,
                          std::uint64_t response_body_bytes) override;

    void statement_run(store::Dialect dialect, bool failed);
    void upload_done(bool stored);
    void mail_done(bool sent);

    // The whole exposition in the Prometheus text format 0.0.4.
    std::string scrape() const;

    struct Shard;
    struct Slot;
    struct SizeHistogram;

  private:
    Shard& my_shard();
    std::size_t slot_of(const http::Route* route, std::string_view method) const;
    void write_requests(std::string& out) const;
    void write_latency(std::string& out) const;
    void write_body_sizes(std::string& out, const char* name, const char* help,
                          SizeHistogram Slot::*sizes) const;
    void write_process(std::string& out) const;
    std::string slot_route(std::size_t slot) const;
    std::string slot_method(std::size_t slot) const;

    const http::Route* routes_ = nullptr;
    std::size_t route_count_ = 0;
    std::unique_ptr<Shard[]> shards_;
    double start_time_ = 0;
};

// The one instance the hooks of the server, store, storage and mail count into.
Metrics& metrics();

// Points the store, upload and mail hooks at metrics() and binds the router's routes; the
// caller hands metrics() to the server as its observer.
void start_metrics(const http::Router& router);

// GET /metrics.
void scrape_metrics(http::Context& ctx);
extern const api::OperationShape kScrapeMetricsShape;

}  // namespace lw::ops
