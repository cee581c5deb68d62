/*
 * Turns the process environment, pre-loaded from .env, into one shared Settings value, and holds
 * the parsers that give its text a meaning. init_settings() fills that value and settings() hands
 * out a reference to it, so code that runs earlier sees empty strings. Apart from the database
 * debug flag, values are stored as written and parsed on request. Input a parser can't use becomes
 * nothing, a fallback or an error, depending on the parser. The shared value is replaced without a
 * lock, so loading belongs before other threads read it.
 */
#include "config/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "config/env_file.hpp"

namespace lw::config {

namespace {

// Built on first use, so a caller that runs during static initialisation still gets a constructed
// object.
Settings& current() {
    static Settings instance;
    return instance;
}

// getenv gives null for an unset name, which a std::string must not be built from. Unset and
// set-but-empty both come out as "" and can't be told apart afterwards.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

const Settings& settings() {
    return current();
}

// Assigns into the one instance: references from settings() stay valid and see the new values, but
// views or c_str() pointers into the old strings may dangle.
void replace_settings(Settings s) {
    current() = std::move(s);
}

std::string gcs_key_file(const Settings& s) {
    return "public/template/" + s.gcs_credentials_file + ".json";
}

// Matches whole spellings, so "yes", "tRUE" and " true" all give nothing, and the caller picks the
// default.
std::optional<bool> parse_bool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

std::optional<long long> parse_whole_number(std::string_view text) {
    // from_chars takes a '-' but not a '+'; one sign is allowed either way.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    // With its plus removed, "+-5" would reach from_chars as "-5" and be taken for a number, so a
    // second sign is refused here.
    if (text.empty() || (plus && (text.front() == '-' || text.front() == '+'))) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use: "30s" reads 30 but leaves end at the
    // 's', and is refused. A value too large for long long sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> parse_database_link(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

bool parse_debug_flag(const std::string& text) {
    return parse_bool(text).value_or(false);
}

namespace {

bool is_ip_address(const std::string& host, int family) {
    // Sixteen bytes hold an IPv6 address, the larger of the two families asked for; IPv4 fills
    // four.
    unsigned char address[16];
    return ::inet_pton(family, host.c_str(), address) == 1;
}

}  // namespace

Result<std::optional<ListenAddress>> parse_metrics_address(const std::string& text) {
    if (text.empty()) return std::optional<ListenAddress>();
    auto bad = [](std::string_view why) { return fail(std::string(why)); };
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9090"
    // splits into "[::1]" and "9090".
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad("no port");
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.empty()) {
        host = "0.0.0.0";
    } else if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
        // The brackets are dropped, so ListenAddress carries the bare "::1".
        host = host.substr(1, host.size() - 2);
        if (!is_ip_address(host, AF_INET6)) return bad("not an IPv6 address");
    } else if (!is_ip_address(host, AF_INET)) {
        return bad("not an IPv4 address (IPv6 goes in brackets; host names are not looked up)");
    }
    unsigned number = 0;
    // Reading into an unsigned refuses a sign. "70000" still fits the type, so the range has to be
    // tested separately.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
        return bad("the port must be a number from 1 to 65535");
    }
    // Writing the number back normalises it: "09090" becomes "9090".
    return std::optional<ListenAddress>(ListenAddress{host, std::to_string(number)});
}

// The opposite default to parse_debug_flag: a misspelt value leaves the feature on.
bool parse_enabled_flag(const std::string& text) {
    return parse_bool(text).value_or(true);
}

// With a fallback of 30, "90" gives 90 and "0", "-5" or "1m" give 30, while "100000" is lowered to
// 86400 instead of falling back.
std::chrono::seconds parse_seconds_setting(std::string_view text, std::chrono::seconds fallback) {
    std::optional<long long> value = parse_whole_number(text);
    if (!value || *value <= 0) return fallback;
    return std::chrono::seconds(std::min(*value, kMostSeconds));
}

int parse_count_setting(std::string_view text, int fallback) {
    std::optional<long long> value = parse_whole_number(text);
    // Tested before the cast, which would otherwise change the value. Unlike a time limit, a count
    // that is too large falls back and isn't capped.
    if (!value || *value <= 0 || *value > INT_MAX) return fallback;
    return static_cast<int>(*value);
}

// Takes a snapshot: later changes to the environment don't show until this runs again. Nothing is
// rejected here.
Settings read_environment() {
    Settings s;
    s.db_driver = env("MAIN_DB_DRIVER");
    s.db_user = env("MAIN_DB_USER");
    s.db_password = env("MAIN_DB_PASSWORD");
    s.db_host = env("MAIN_DB_HOST");
    s.db_port = env("MAIN_DB_PORT");
    s.db_name = env("MAIN_DB_NAME");
    s.db_is_port = env("MAIN_DB_IS_PORT");
    s.instance_socket = env("MAIN_INSTANCE_UNIX_SOCKET");
    s.db_debug_mode_text = env("DB_DEBUG_MODE");
    s.db_debug_mode = parse_debug_flag(s.db_debug_mode_text);
    s.port = env("MAIN_PORT");
    s.mode = env("MAIN_MODE");
    s.path_public = env("MAIN_PATH_PUBLIC");
    s.client_origin = env("MAIN_CLIENT_ORIGIN");
    s.jwt_secret = env("JWT_SECRET");
    s.jwt_time_to_live = env("JWT_TIME_TO_LIVE");
    s.mail_url = env("MAIL_URL");
    s.mail_api_key = env("MAIL_API_KEY");
    s.mail_timeout = env("MAIL_TIMEOUT");
    s.storage_backend = env("GCS_WHERE_FILE_STORED");
    s.bucket_name = env("NAME_BUCKET");
    s.gcs_domain_url = env("GCS_DOMAIN_URL");
    s.s3_domain_url = env("S3_DOMAIN_URL");
    s.gcs_credentials_file = env("GCS_SERVICE_ACCOUNT_FILE_PATH");
    s.s3_access_key = env("DO_ACCESS_KEY");
    s.s3_secret_key = env("DO_SECRET_KEY");
    s.s3_region = env("DO_REGION");
    s.s3_endpoint = env("DO_ENDPOINT");
    s.timezone = env("TIMEZONE");
    s.gcs_api_url = env("GCS_API_URL");
    s.gcs_token_url = env("GCS_TOKEN_URL");
    s.storage_timeout = env("STORAGE_TIMEOUT");
    s.http_threads = env("HTTP_THREADS");
    s.worker_threads = env("HTTP_WORKERS");
    s.outgoing_workers = env("HTTP_OUTGOING_WORKERS");
    s.http_body_memory_mb = env("HTTP_BODY_MEMORY_MB");
    s.db_pool_size = env("DB_POOL_SIZE");
    s.http_max_connections = env("HTTP_MAX_CONNECTIONS");
    s.http_connections_per_address_percent = env("HTTP_CONNECTIONS_PER_ADDRESS_PERCENT");
    s.log_format = env("LOG_FORMAT");
    s.db_statement_timeout = env("DB_STATEMENT_TIMEOUT");
    s.db_prepared = env("DB_PREPARED");
    s.db_reconnect_max_delay_ms = env("DB_RECONNECT_MAX_DELAY_MS");
    s.google_client_id = env("GOOGLE_CLIENT_ID");
    s.google_jwks_url = env("GOOGLE_JWKS_URL");
    s.metrics_enabled = env("METRICS_ENABLED");
    s.metrics_address = env("METRICS_ADDRESS");
    s.docs_enabled = env("DOCS_ENABLED");
    s.access_policy_file = env("ACCESS_POLICY_FILE");
    s.uploads_serve = env("UPLOADS_SERVE");
    s.cors_allowed_origins = env("CORS_ALLOWED_ORIGINS");
    s.google_keys_timeout = env("GOOGLE_KEYS_TIMEOUT");
    s.sign_in_account_attempts = env("SIGN_IN_ACCOUNT_ATTEMPTS");
    s.sign_in_account_window = env("SIGN_IN_ACCOUNT_WINDOW");
    s.sign_in_address_attempts = env("SIGN_IN_ADDRESS_ATTEMPTS");
    s.sign_in_address_window = env("SIGN_IN_ADDRESS_WINDOW");
    s.sign_in_account_total_attempts = env("SIGN_IN_ACCOUNT_TOTAL_ATTEMPTS");
    s.register_address_attempts = env("REGISTER_ADDRESS_ATTEMPTS");
    s.register_address_window = env("REGISTER_ADDRESS_WINDOW");
    return s;
}

std::string init_settings() {
    // A missing or broken .env is reported, but the environment is still read: the service
    // is configured through the environment and the file only pre-loads it.
    Status loaded = apply_env_file(".env");
    // Has to follow apply_env_file(), since getenv sees the file's values once they are in the
    // environment.
    current() = read_environment();
    return loaded ? std::string() : loaded.error();
}

}  // namespace lw::config
