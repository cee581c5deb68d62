#include "ops/health.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "storage/s3.hpp"
#include "storage/upload.hpp"
#include "store/model.hpp"

namespace lw::ops {

namespace {

namespace asio = boost::asio;

constexpr const char* kProbe = "SELECT 1";

constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr const char* kJson = "application/json; charset=utf-8";

// One trivial statement on its own thread, so a frozen server costs the caller at most the
// limit. While one is still out, later callers wait for that one instead of starting more.
// Callers await it on their event loop: each waits on a timer of its own, which the probe's
// thread cancels (through the timer's own executor) when the statement has answered.
class DatabaseProbe {
  public:
    // Empty when the database answered; otherwise why not.
    Awaitable<std::string> check() {
        auto executor = co_await asio::this_coro::executor;
        const Registration registration{state_, std::make_shared<Waiter>(executor)};
        Waiter& waiter = *registration.waiter;
        waiter.timer.expires_after(kProbeLimit);
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->running) start();
            state_->waiters.push_back(registration.waiter);
        }
        boost::system::error_code ec;
        co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(state_->mutex);
        if (!waiter.done) co_return "no answer within 1 s";
        co_return waiter.answered ? "" : "statement failed";
    }

  private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool done = false;  // under the state's mutex
        bool answered = false;
    };
    struct State {
        std::mutex mutex;
        bool running = false;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    // Takes the waiter off the list however its wait ends, so that the probe's thread never
    // touches a timer whose request has gone.
    struct Registration {
        std::shared_ptr<State> state;
        std::shared_ptr<Waiter> waiter;
        ~Registration() {
            std::lock_guard lock(state->mutex);
            std::erase(state->waiters, waiter);
        }
    };

    // Under the state's mutex.
    void start() {
        state_->running = true;
        std::thread([state = state_] {
            bool answered = false;
            if (store::Database* db = store::model()) answered = db->run({kProbe, {}}).ok();
            std::lock_guard lock(state->mutex);
            state->running = false;
            for (auto& waiter : state->waiters) {
                waiter->done = true;
                waiter->answered = answered;
                asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
            }
            state->waiters.clear();
        }).detach();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

Awaitable<std::string> database_check() {
    static DatabaseProbe probe;
    if (!store::model()) co_return "not connected";
    co_return co_await probe.check();
}

// The bucket back ends need their client, and the S3 one its credentials; the local one and
// none need nothing. A name the service does not know has no back end behind it.
std::string storage_check() {
    const std::string& backend = config::settings().storage_backend;
    if (backend.empty() || backend == "local") return "";
    if (backend == "gcs") return storage::gcs_client() ? "" : "gcs client missing";
    if (backend == "s3") {
        auto client = storage::s3_client();
        if (!client) return "s3 client missing";
        return client->missing_settings().empty() ? "" : "s3 credentials missing";
    }
    return "unknown storage back end";
}

}  // namespace

const api::OperationShape kHealthzShape = {
    .body = std::nullopt,
    .answer =
        api::RecordShape{"liveness",
                         {{.key = "status", .form_key = "", .type = store::ColumnType::kStr}}},
    .description = "200 while the process serves (liveness).",
    .enveloped = false,
    .summary = "Liveness",
};

// readyz's answer: "ok" or "unavailable", and each check's "ok" or failure.
const api::OperationShape kReadyzShape = {
    .body = std::nullopt,
    .answer =
        api::RecordShape{
            "readiness",
            {{.key = "status", .form_key = "", .type = store::ColumnType::kStr}},
            {{"checks",
              api::Serves::kBoth,
              {api::EmbedKind::kRecord,
               std::make_shared<const api::RecordShape>(api::RecordShape{
                   "readiness_checks",
                   {{.key = "database", .form_key = "", .type = store::ColumnType::kStr},
                    {.key = "storage", .form_key = "", .type = store::ColumnType::kStr}}}),
               false}}}},
    .description =
        "200 when every check passes, 503 naming the failed check otherwise, or "
        "with status draining once the service has begun to stop.",
    .enveloped = false,
    .statuses = {200, 503},
    .summary = "Readiness",
};

void healthz(http::Context& ctx) {
    ctx.response.text(200, kJson, R"({"status":"ok"})");
}

namespace {

std::atomic<bool> draining{false};

}  // namespace

void mark_draining() {
    draining.store(true, std::memory_order_relaxed);
}

Awaitable<void> readyz(http::Context& ctx) {
    std::string database = co_await database_check();
    const std::pair<const char*, std::string> checks[] = {{"database", std::move(database)},
                                                          {"storage", storage_check()}};
    bool ready = true;
    for (const auto& check : checks) ready = ready && check.second.empty();
    const bool stopping = draining.load(std::memory_order_relaxed);
    json::Writer w;
    w.begin_object()
        .key("status")
        .string(stopping ? "draining"
                : ready  ? "ok"
                         : "unavailable")
        .key("checks");
    ready = ready && !stopping;
    w.begin_object();
    for (const auto& [name, failure] : checks) w.key(name).string(failure.empty() ? "ok" : failure);
    w.end_object().end_object();
    ctx.response.text(ready ? 200 : 503, kJson, w.take());
}

}  // namespace lw::ops
