/*
 * Turns connection settings into a pooled database and keeps the one process-wide handle to it.
 * Both entry points fill a ConnectOptions, pick a dialect from the driver word and hand over to
 * open_pool, which adds the limits from the settings and gives Database::open a factory for
 * connections. Neither entry point stores its result: model() stays null until the opened database
 * is passed to set_model().
 */
#include "store/model.hpp"

#include <algorithm>
#include <cctype>

#include "config/settings.hpp"

namespace lw::store {

namespace {

// A function-local static is built on first use, so the handle is usable even during static
// initialisation; it starts out empty.
std::shared_ptr<Database>& current() {
    static std::shared_ptr<Database> db;
    return db;
}

constexpr const char* kDrivers = "postgres, mysql or sqlite";
constexpr const char* kSocketDrivers = "postgres or mysql";

int pool_size() {
    return config::parse_count_setting(config::settings().db_pool_size, 16);
}

// DB_STATEMENT_TIMEOUT in whole seconds; anything else (empty, zero, negative, not a
// number) keeps the default, since no statement should be allowed to wait forever.
std::chrono::seconds statement_timeout() {
    return config::parse_seconds_setting(config::settings().db_statement_timeout,
                                         std::chrono::seconds(30));
}

Error unsupported_driver(const std::string& driver, const char* accepted) {
    return fail("unsupported database driver \"" + driver +
                "\" (MAIN_DB_DRIVER); accepted: " + accepted);
}

// DB_RECONNECT_MAX_DELAY_MS; anything else keeps the default.
std::chrono::milliseconds reconnect_cap() {
    return std::chrono::milliseconds(
        config::parse_count_setting(config::settings().db_reconnect_max_delay_ms, 1000));
}

// `options` is copied into the factory, so a connection made later still gets the same credentials
// and limits after the caller's copy is gone.
Result<std::shared_ptr<Database>> open_pool(Dialect dialect, ConnectOptions options, bool debug) {
    options.statement_timeout = statement_timeout();
    options.prepared = config::parse_enabled_flag(config::settings().db_prepared);
    auto factory = [dialect, options]() -> Result<std::unique_ptr<Connection>> {
        switch (dialect) {
            case Dialect::kPostgres:
                return connect_postgres(options);
            case Dialect::kMySql:
                return connect_mysql(options);
            case Dialect::kSqlite:
                return connect_sqlite(options);
        }
        return fail("unsupported database driver");
    };
    return Database::open(dialect, factory, pool_size(), debug, options.statement_timeout,
                          reconnect_cap());
}

}  // namespace

// The raw pointer does not keep the database alive: it is valid only while the handle or another
// owner holds it.
Database* model() {
    return current().get();
}

// Replaces the handle without a lock, so call it before other threads use model(). The previous
// database loses this owner.
void set_model(std::shared_ptr<Database> db) {
    current() = std::move(db);
}

Result<std::shared_ptr<Database>> Initialize(std::string driver, const std::string& user,
                                             const std::string& password, const std::string& port,
                                             const std::string& host, const std::string& name,
                                             bool debug) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(driver.begin(), driver.end(), driver.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    ConnectOptions options;
    options.host = host;
    options.port = port;
    options.user = user;
    options.password = password;
    options.database = name;
    if (driver == "mysql") return open_pool(Dialect::kMySql, options, debug);
    if (driver == "postgres") {
        // connect_postgres passes this on as a TimeZone session option; left empty, no such option
        // is sent.
        options.time_zone = "Asia/Jakarta";
        return open_pool(Dialect::kPostgres, options, debug);
    }
    if (driver == "sqlite") return open_pool(Dialect::kSqlite, options, debug);
    return unsupported_driver(driver, kDrivers);
}

Result<std::shared_ptr<Database>> InitializeUnixSocket(const std::string& driver,
                                                       const std::string& user,
                                                       const std::string& password,
                                                       const std::string& name,
                                                       const std::string& socket) {
    ConnectOptions options;
    options.user = user;
    options.password = password;
    options.database = name;
    // The driver word is compared as given, so it must be lower case here. libpq reads a host
    // starting with '/' as a socket directory: "a:b:c" becomes "/cloudsql/a:b:c", while "/run/pg"
    // stays as it is.
    if (driver == "postgres") {
        // An instance connector mounts each instance's socket under /cloudsql/<connection name>.
        options.host = !socket.empty() && socket.front() == '/' ? socket : "/cloudsql/" + socket;
        return open_pool(Dialect::kPostgres, options, false);
    }
    if (driver == "mysql") {
        options.unix_socket = socket;
        return open_pool(Dialect::kMySql, options, false);
    }
    return unsupported_driver(driver, kSocketDrivers);
}

}  // namespace lw::store
