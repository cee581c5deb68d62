#pragma once
// Process-wide settings, read once from the environment at start-up.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lw::config {

struct Settings {
    std::string db_driver;           // MAIN_DB_DRIVER
    std::string db_user;             // MAIN_DB_USER
    std::string db_password;         // MAIN_DB_PASSWORD
    std::string db_host;             // MAIN_DB_HOST
    std::string db_port;             // MAIN_DB_PORT
    std::string db_name;             // MAIN_DB_NAME
    std::string db_is_port;          // MAIN_DB_IS_PORT
    std::string instance_socket;     // MAIN_INSTANCE_UNIX_SOCKET
    std::string db_debug_mode_text;  // DB_DEBUG_MODE as written
    bool db_debug_mode = false;
    std::string port;                  // MAIN_PORT
    std::string mode;                  // MAIN_MODE
    std::string log_format;            // LOG_FORMAT: text (default) or json
    std::string path_public;           // MAIN_PATH_PUBLIC
    std::string client_origin;         // MAIN_CLIENT_ORIGIN
    std::string jwt_secret;            // JWT_SECRET
    std::string jwt_time_to_live;      // JWT_TIME_TO_LIVE
    std::string mail_url;              // MAIL_URL
    std::string mail_api_key;          // MAIL_API_KEY
    std::string mail_timeout;          // MAIL_TIMEOUT: seconds per mail request (default 30)
    std::string storage_backend;       // GCS_WHERE_FILE_STORED
    std::string bucket_name;           // NAME_BUCKET
    std::string gcs_domain_url;        // GCS_DOMAIN_URL
    std::string s3_domain_url;         // S3_DOMAIN_URL
    std::string gcs_credentials_file;  // GCS_SERVICE_ACCOUNT_FILE_PATH
    std::string s3_access_key;         // DO_ACCESS_KEY
    std::string s3_secret_key;         // DO_SECRET_KEY
    std::string s3_region;             // DO_REGION
    std::string s3_endpoint;           // DO_ENDPOINT
    std::string timezone;              // TIMEZONE
    std::string gcs_api_url;           // GCS_API_URL (default https://storage.googleapis.com)
    std::string gcs_token_url;    // GCS_TOKEN_URL (default https://oauth2.googleapis.com/token)
    std::string storage_timeout;  // STORAGE_TIMEOUT: seconds per cloud call (default 60)
    std::string http_threads;     // HTTP_THREADS: I/O threads (default 1)
    std::string worker_threads;   // HTTP_WORKERS: request workers (default 16)
    // HTTP_OUTGOING_WORKERS: workers of the routes that call other services (default 8)
    std::string outgoing_workers;
    // HTTP_BODY_MEMORY_MB: MiB of request bodies held at once (default 256)
    std::string http_body_memory_mb;
    std::string db_pool_size;          // DB_POOL_SIZE (default 16)
    std::string http_max_connections;  // HTTP_MAX_CONNECTIONS: open connections (default 10000)
    // HTTP_CONNECTIONS_PER_ADDRESS_PERCENT: one client address's share of them (default 10)
    std::string http_connections_per_address_percent;
    std::string db_statement_timeout;  // DB_STATEMENT_TIMEOUT: seconds per statement (default 30)
    // DB_PREPARED: PostgreSQL statements prepared once per connection (default true); false
    // sends each unnamed, as a pooler in transaction mode needs.
    std::string db_prepared;
    // DB_RECONNECT_MAX_DELAY_MS: longest wait between connection attempts while the database
    // is unreachable (default 1000)
    std::string db_reconnect_max_delay_ms;
    std::string google_client_id;      // GOOGLE_CLIENT_ID: audience of Google ID tokens
    std::string google_jwks_url;       // GOOGLE_JWKS_URL: Google's signing keys (default below)
    std::string metrics_enabled;       // METRICS_ENABLED: serve /metrics (default true)
    std::string metrics_address;       // METRICS_ADDRESS: serve /metrics there (empty: main port)
    std::string docs_enabled;          // DOCS_ENABLED: serve /openapi.json and /docs (default true)
    std::string access_policy_file;    // ACCESS_POLICY_FILE: who may call what (empty: everyone)
    std::string uploads_serve;         // UPLOADS_SERVE: serve local uploads (default true)
    std::string cors_allowed_origins;  // CORS_ALLOWED_ORIGINS: see config/allowed_origins.hpp
    std::string google_keys_timeout;   // GOOGLE_KEYS_TIMEOUT: seconds per key fetch (default 3)
    // Failed password sign-ins and reset mails: a burst of ATTEMPTS, regained over WINDOW
    // seconds, per account and per client address.
    std::string sign_in_account_attempts;  // SIGN_IN_ACCOUNT_ATTEMPTS (default 10)
    std::string sign_in_account_window;    // SIGN_IN_ACCOUNT_WINDOW (default 900)
    std::string sign_in_address_attempts;  // SIGN_IN_ADDRESS_ATTEMPTS (default 100)
    std::string sign_in_address_window;    // SIGN_IN_ADDRESS_WINDOW (default 900)
    // Failed sign-ins of one account from every address, over SIGN_IN_ACCOUNT_WINDOW.
    std::string sign_in_account_total_attempts;  // SIGN_IN_ACCOUNT_TOTAL_ATTEMPTS (default 100)
    // Accounts made by open registration per client address: a burst, regained over WINDOW.
    std::string register_address_attempts;  // REGISTER_ADDRESS_ATTEMPTS (default 10)
    std::string register_address_window;    // REGISTER_ADDRESS_WINDOW (default 900)
};

inline constexpr int kDefaultAccountAttempts = 10;
inline constexpr int kDefaultAddressAttempts = 100;
inline constexpr int kDefaultAccountTotalAttempts = 100;
inline constexpr int kDefaultRegisterAttempts = 10;
inline constexpr long long kDefaultAttemptWindow = 900;  // seconds
// Google's key server answers in well under a second; a hanging one must not hold the
// workers that wait on it for long.
inline constexpr long long kDefaultGoogleKeysTimeout = 3;  // seconds

inline constexpr const char* kDefaultGoogleJwksUrl = "https://www.googleapis.com/oauth2/v3/certs";

// The settings as loaded by init_settings(); empty before.
const Settings& settings();

// Test hook: replaces the process-wide settings.
void replace_settings(Settings s);

// Copies `.env` (in the working directory) into the environment and reads every setting.
// Returns why `.env` could not be read (empty when it was), for the caller to write once the
// log format is known; the values are checked later, by check_settings()
// (config/setting_checks.hpp).
std::string init_settings();

// The Google service-account key file named by GCS_SERVICE_ACCOUNT_FILE_PATH, relative to
// the working directory.
std::string gcs_key_file(const Settings& s);

// The one boolean rule of every boolean setting: 1, t, T, TRUE, true, True are true and
// 0, f, F, FALSE, false, False are false; anything else (empty included) is neither.
std::optional<bool> parse_bool(std::string_view text);

// A whole number as every numeric setting is written: an optional sign, then decimal digits
// and nothing else. Nothing when the text is not one or does not fit.
std::optional<long long> parse_whole_number(std::string_view text);

// MAIN_DB_IS_PORT, compared exactly: true connects over TCP, false through the instance
// socket; nothing for any other text (the service then starts without a database).
std::optional<bool> parse_database_link(std::string_view text);

// Parses DB_DEBUG_MODE: true when parse_bool says so, anything else is false.
bool parse_debug_flag(const std::string& text);

// METRICS_ENABLED, DOCS_ENABLED and UPLOADS_SERVE: on unless parse_bool reads false.
bool parse_enabled_flag(const std::string& text);

// An address to listen on: an IP address (0.0.0.0 for every interface) and a port number.
struct ListenAddress {
    std::string host;
    std::string port;
};

// METRICS_ADDRESS: none when empty; otherwise "IP:port" ("[IPv6]:port", or ":port" for every
// interface) with a port from 1 to 65535. The error says what is wrong with the value.
Result<std::optional<ListenAddress>> parse_metrics_address(const std::string& text);

// A time limit in whole seconds: `fallback` unless the text is a positive integer, and at most
// kMostSeconds (within what curl takes in milliseconds).
inline constexpr long long kMostSeconds = 24 * 60 * 60;
std::chrono::seconds parse_seconds_setting(std::string_view text, std::chrono::seconds fallback);

// A count (threads, connections): `fallback` unless the text is a positive whole number that
// fits an int.
int parse_count_setting(std::string_view text, int fallback);

// Reads the settings from the current process environment.
Settings read_environment();

}  // namespace lw::config
