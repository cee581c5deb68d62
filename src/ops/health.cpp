#include "ops/health.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "storage/s3.hpp"
#include "storage/upload.hpp"
#include "store/model.hpp"

namespace lw::ops {

namespace {

constexpr const char* kProbe = "SELECT 1";

constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr const char* kJson = "application/json; charset=utf-8";

// One trivial statement on its own thread, so a frozen server costs the caller at most the
// limit. While one is still out, later callers wait for that one instead of starting more.
class DatabaseProbe {
  public:
    // Empty when the database answered; otherwise why not.
    std::string check() {
        std::unique_lock lock(state_->mutex);
        if (!state_->running) start(lock);
        auto state = state_;
        if (!state->done.wait_for(lock, kProbeLimit, [&] { return !state->running; })) {
            return "no answer within 1 s";
        }
        return state->answered ? "" : "statement failed";
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool running = false;
        bool answered = false;
    };

    void start(std::unique_lock<std::mutex>&) {
        state_->running = true;
        std::thread([state = state_] {
            bool answered = false;
            if (store::Database* db = store::model()) answered = db->run({kProbe, {}}).ok();
            std::lock_guard lock(state->mutex);
            state->answered = answered;
            state->running = false;
            state->done.notify_all();
        }).detach();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string database_check() {
    static DatabaseProbe probe;
    if (!store::model()) return "not connected";
    return probe.check();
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
    .enveloped = false,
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
    .description = "200 when every check passes, 503 naming the failed check otherwise.",
    .enveloped = false,
    .statuses = {200, 503},
};

void healthz(http::Context& ctx) {
    ctx.response.text(200, kJson, R"({"status":"ok"})");
}

void readyz(http::Context& ctx) {
    const std::pair<const char*, std::string> checks[] = {{"database", database_check()},
                                                          {"storage", storage_check()}};
    bool ready = true;
    for (const auto& check : checks) ready = ready && check.second.empty();
    json::Writer w;
    w.begin_object().key("status").string(ready ? "ok" : "unavailable").key("checks");
    w.begin_object();
    for (const auto& [name, failure] : checks) w.key(name).string(failure.empty() ? "ok" : failure);
    w.end_object().end_object();
    ctx.response.text(ready ? 200 : 503, kJson, w.take());
}

}  // namespace lw::ops
