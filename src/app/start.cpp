#include "app/start.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "accounts/access_policy.hpp"
#include "app/fatal.hpp"
#include "app/metrics_listener.hpp"
#include "app/routes.hpp"
#include "config/setting_checks.hpp"
#include "config/settings.hpp"
#include "http/server.hpp"
#include "log/lines.hpp"
#include "net/http_client.hpp"
#include "ops/health.hpp"
#include "ops/metrics.hpp"
#include "storage/gcs.hpp"
#include "storage/s3.hpp"
#include "storage/upload.hpp"
#include "store/model.hpp"

namespace lw::app {

namespace {

void print_routes(const http::Router& router) {
    for (const auto& route : router.routes()) {
        std::string method = route.method;
        method.resize(std::max<std::size_t>(method.size(), 7), ' ');
        log::info("[HTTP-debug] " + method + ' ' + route.pattern + " --> " + route.name);
    }
}

// Exactly true connects over TCP, exactly false through the instance socket; any other text
// starts without a database (with a warning of the settings check).
void connect_store(const config::Settings& s) {
    std::optional<bool> tcp = config::parse_database_link(s.db_is_port);
    if (!tcp) return;
    Result<std::shared_ptr<store::Database>> db =
        *tcp ? store::Initialize(s.db_driver, s.db_user, s.db_password, s.db_port, s.db_host,
                                 s.db_name, s.db_debug_mode)
             : store::InitializeUnixSocket(s.db_driver, s.db_user, s.db_password, s.db_name,
                                           s.instance_socket);
    if (!db) fatal("Error connecting to the database: " + db.error());
    store::set_model(*db);
}

// "gcs" or "s3" makes that client; "local" and empty need none (the settings check refuses
// every other value). The S3 client is lazy: empty credentials only warn here, and each
// upload then fails.
void connect_storage(const config::Settings& s) {
    if (s.storage_backend == "gcs") {
        auto client = storage::InitializeGoogleStorage(s.bucket_name);
        if (!client) fatal("Error connecting to google storage: " + client.error());
        storage::set_gcs_client(*client);
    } else if (s.storage_backend == "s3") {
        auto client = storage::InitializeS3DigitalOceanSpaces(s.bucket_name);
        if (!client) fatal("Error connecting to s3 do space: " + client.error());
        if (std::string missing = (*client)->missing_settings(); !missing.empty()) {
            log::warning(missing + " empty: every upload to s3 will fail");
        }
        storage::set_s3_client(*client);
    }
}

// Read after the database is connected: role names are checked against m_roles.
std::shared_ptr<const accounts::AccessPolicy> load_policy(const config::Settings& s) {
    if (s.access_policy_file.empty()) return nullptr;
    store::Database* db = store::model();
    if (!db) fatal("access policy " + s.access_policy_file + ": no database to check roles");
    auto policy = accounts::load_access_policy(s.access_policy_file, policy_route_names(), *db);
    if (!policy) fatal(policy.error());
    log::info("Access policy " + s.access_policy_file + " loaded");
    return std::make_shared<const accounts::AccessPolicy>(std::move(*policy));
}

}  // namespace

std::string choose_port(const std::string& configured) {
    bool blank = std::all_of(configured.begin(), configured.end(),
                             [](unsigned char c) { return std::isspace(c); });
    std::string lower = configured;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (blank || configured == "0" || lower == "null") return "2222";
    return configured;
}

int StartApp() {
    const auto& settings = config::settings();
    // A write past the file size limit (RLIMIT_FSIZE) then fails with EFBIG, answered as that
    // upload's storage failure, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    log::info("Starting the application...");
    // Values the service can use but that are likely not meant; unusable ones ended the process
    // before this point.
    std::vector<config::Finding> findings = config::check_settings(settings);
    for (auto& finding : config::check_unknown_keys(config::environment_keys()))
        findings.push_back(std::move(finding));
    for (const auto& finding : findings) {
        if (finding.severity == config::Severity::kWarning) log::warning(finding.line);
    }
    // Checked with the other settings above; read here for its parts.
    auto metrics_address = config::parse_metrics_address(settings.metrics_address);
    if (!metrics_address) fatal("METRICS_ADDRESS: " + metrics_address.error());
    net::global_init();
    connect_store(settings);
    connect_storage(settings);
    auto policy = load_policy(settings);

    http::Router router;
    register_routes(router, settings, std::move(policy));
    if (settings.mode != "release") print_routes(router);

    http::ServerOptions options;
    options.port = choose_port(settings.port);
    options.io_threads = config::parse_count_setting(settings.http_threads, 1);
    options.worker_threads = config::parse_count_setting(settings.worker_threads, 16);
    options.outgoing_threads = config::parse_count_setting(settings.outgoing_workers, 8);
    options.body_bytes_in_flight =
        static_cast<std::uint64_t>(config::parse_count_setting(settings.http_body_memory_mb, 256)) *
        1024 * 1024;
    options.max_connections =
        static_cast<std::size_t>(config::parse_count_setting(settings.http_max_connections, 10000));
    options.connections_per_address_percent =
        config::parse_count_setting(settings.http_connections_per_address_percent, 10);
    std::unique_ptr<MetricsListener> metrics_listener;
    if (config::parse_enabled_flag(settings.metrics_enabled)) {
        ops::start_metrics(router);
        options.observer = &ops::metrics();
        if (*metrics_address)
            metrics_listener = std::make_unique<MetricsListener>(**metrics_address);
    }
    options.on_stopping = [] {
        ops::mark_draining();
        ::sd_notify(0, "STOPPING=1");
        log::info("Stopping: finishing the requests in flight");
    };
    http::Server server(router, options);
    // The metrics address is bound first: once the API port answers, both do.
    if (metrics_listener) {
        if (Status listening = metrics_listener->listen(); !listening) fatal(listening.error());
    }
    if (Status listening = server.listen(); !listening) fatal(listening.error());
    if (metrics_listener) {
        metrics_listener->start();
        log::info("Serving GET /metrics on " + settings.metrics_address);
    }
    log::info("Listening and serving HTTP on :" + options.port);
    // systemd (Type=notify) counts the service started from here; without NOTIFY_SOCKET
    // these calls do nothing.
    ::sd_notify(0, "READY=1");
    server.run();
    log::info("Stopped");
    return 0;
}

}  // namespace lw::app
