/*
 * Judges the loaded settings and words each complaint as a line for the operator. One table,
 * rules(), ties a variable's name to its field in Settings and to a Parser holding a check and a
 * description of accepted forms. check_settings runs the whole table, and a check may look at
 * other settings, because some values matter only in combination. check_unknown_keys uses the same
 * names to spot misspelt variables, so the table also decides what counts as a setting. Nothing
 * here changes a setting or stops the program; the severity of a Finding is left to the caller to
 * act on.
 */
#include "config/setting_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

// Declared outside the namespace because it must refer to the C library's global variable.
extern char** environ;

#include "config/allowed_origins.hpp"

namespace lw::config {

namespace {

// Below this length signing_key warns but does not refuse.
constexpr std::size_t kShortestSecret = 32;
// Counts bytes of the value, not of the output: an escaped byte can take four characters.
constexpr std::size_t kMostShownBytes = 80;
constexpr const char* kBooleanSpellings =
    "1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False";

// What a check has against a value. A check that has nothing against it returns an empty optional,
// so there is no severity for "fine".
struct Verdict {
    Severity severity;
    std::string why;
};

using Check = std::function<std::optional<Verdict>(const std::string& value, const Settings& s)>;

// How a setting is read, and the forms that reading accepts, in words for the line.
struct Parser {
    // Gets the whole Settings besides the value, for rules such as the database driver's that
    // depend on another field.
    Check check;
    std::string accepted;
    bool every_command = false;  // checked when the settings load, for every command word
};

// One row of the table. The field is a pointer to member, so the same row can be applied to
// whichever Settings object check_settings is given.
struct Rule {
    Rule(const char* name, std::string Settings::*field, Parser parser, bool secret = false)
        : name(name), field(field), parser(std::move(parser)), secret(secret) {}

    const char* name;
    std::string Settings::*field;
    Parser parser;
    bool secret;  // the line shows the value's length, never the value
};

// The grade for a value the service cannot sensibly run with, such as an impossible port.
Verdict fatal(std::string why) {
    return {Severity::kFatal, std::move(why)};
}

// The grade for a value that is replaced, ignored or merely costs a feature; the reason says
// which.
Verdict warning(std::string why) {
    return {Severity::kWarning, std::move(why)};
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char may hold for bytes above 0x7f.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

// True for an empty string as well; listening_port relies on that.
bool is_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The value in quotes on one line: bytes outside printable ASCII, quotes and backslashes
// escaped, and cut after kMostShownBytes.
std::string shown(const std::string& value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size() && i < kMostShownBytes; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            // A backslash, an x, two hex digits and the closing zero fill exactly five bytes. A
            // tab becomes \x09.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    // The dots stand outside the closing quote, so a cut value differs from one that really ends
    // in dots.
    out += value.size() > kMostShownBytes ? "\"..." : "\"";
    return out;
}

// Begins the line of a finding, for example MAIN_PORT="abc", or JWT_SECRET (12 bytes) for a
// secret. Emptiness is tested first, so an empty secret is reported as empty and not as 0 bytes.
std::string subject(const Rule& rule, const std::string& value) {
    std::string name = rule.name;
    if (value.empty()) return name + " is empty";
    if (rule.secret) return name + " (" + std::to_string(value.size()) + " bytes)";
    return name + "=" + shown(value);
}

// --- Parsers, each as the code that uses the setting reads it ---

Parser any_text(std::string accepted = "any text") {
    // No verdict ever comes from here, so for these settings the accepted words do not reach a
    // finding.
    return {[](const std::string&, const Settings&) { return std::optional<Verdict>(); },
            std::move(accepted)};
}

std::string range_words(long long least, long long most) {
    return "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

// Empty keeps the default; anything else must be a whole number in [least, most].
Parser whole_number(long long least, long long most, long long fallback) {
    // The bounds are captured by value because the lambda lives on in the table after this call.
    // The fallback appears only in the words: it must be kept equal to the default that the reader
    // of the setting uses. With bounds 1 and 256, "0" and "300" are out of range, while "ten" is
    // not a whole number.
    return {[least, most](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty()) return std::nullopt;
                std::optional<long long> n = parse_whole_number(value);
                if (!n) return fatal("not a whole number");
                if (*n < least || *n > most) return fatal("out of range");
                return std::nullopt;
            },
            range_words(least, most) + ", or empty for " + std::to_string(fallback)};
}

// A time limit: as whole_number, but more than kMostSeconds is cut to that (as it always was).
Parser seconds(long long fallback) {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty()) return std::nullopt;
                std::optional<long long> n = parse_whole_number(value);
                if (!n) return fatal("not a whole number of seconds");
                if (*n < 1) return fatal("out of range");
                // Too large is only a warning because a usable limit still results; zero and
                // negative numbers have no such replacement and are fatal above.
                if (*n > kMostSeconds)
                    return warning("more than a day: " + std::to_string(kMostSeconds) +
                                   " seconds are used");
                return std::nullopt;
            },
            "whole seconds from 1 to " + std::to_string(kMostSeconds) + ", or empty for " +
                std::to_string(fallback)};
}

// DB_DEBUG_MODE: any text other than a true spelling reads as false, as it always has.
Parser debug_flag() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty() || parse_bool(value)) return std::nullopt;
                // Only a warning, in contrast to boolean(), since the text still has a defined
                // reading.
                return warning("not a boolean: read as false");
            },
            std::string(kBooleanSpellings) + ", or empty for false"};
}

// Takes the same spellings as debug_flag but grades anything else as fatal. The argument only
// completes the description; it does not set the default.
Parser boolean(const char* empty_means) {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty() || parse_bool(value)) return std::nullopt;
                return fatal("not a boolean");
            },
            std::string(kBooleanSpellings) + ", or empty for " + empty_means};
}

// Decimal digits only, as the listener and the drivers read a port.
std::optional<Verdict> port_verdict(const std::string& value) {
    // The value must not be empty: std::all_of would accept it and the dereference below would
    // have no number to rely on. Both callers deal with the empty value first. Five digits at most
    // also keep the number small, so "99999" passes here and is then refused as out of range.
    if (value.size() > 5 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return fatal("not a port number");
    }
    long long n = *parse_whole_number(value);
    if (n < 1 || n > 65535) return fatal("out of range");
    return std::nullopt;
}

Parser listening_port() {
    // Mirrors the fall-back of app::choose_port.
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // These forms choose the default port, so they must be let through before
                // port_verdict, which would refuse them. "NULL" passes too, because the word is
                // compared in lower case.
                if (is_blank(value) || value == "0" || lower(value) == "null") return std::nullopt;
                return port_verdict(value);
            },
            "a port number from 1 to 65535; empty, 0, blanks or null for 2222"};
}

Parser database_port() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // Unlike the listening port, only a truly empty value selects the default here;
                // blanks, 0 and null go on to port_verdict and are refused.
                if (value.empty()) return std::nullopt;
                return port_verdict(value);
            },
            "a port number from 1 to 65535, or empty for the driver's default"};
}

// Over TCP the driver word is read in any case; through a socket exactly.
Parser database_driver() {
    return {[](const std::string& value, const Settings& s) -> std::optional<Verdict> {
                // Three outcomes: true for TCP, false for an instance socket, and no value when no
                // database is to be connected.
                std::optional<bool> tcp = parse_database_link(s.db_is_port);
                if (value.empty()) {
                    if (!tcp) return std::nullopt;  // no database, so no driver
                    return fatal("a database is to be connected (MAIN_DB_IS_PORT=" + s.db_is_port +
                                 ") but no driver is named");
                }
                // Runs even when no database is wanted, so a misspelt driver is fatal in that case
                // too.
                std::string word = lower(value);
                if (word != "postgres" && word != "mysql" && word != "sqlite")
                    return fatal("unsupported database driver");
                // An optional without a value does not equal false, so this test applies to the
                // socket alone. There "Postgres" is refused, though it passes over TCP, and so is
                // sqlite.
                if (tcp == false && value != "postgres" && value != "mysql")
                    return fatal("unsupported through an instance socket (MAIN_DB_IS_PORT=" +
                                 s.db_is_port + ")");
                return std::nullopt;
            },
            "postgres, mysql or sqlite (through an instance socket: postgres or mysql)"};
}

// Compared exactly; the command words always connect over TCP and do not read it.
Parser database_link() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // Both complaints are warnings because the service does start. They are separate
                // so that a misspelling such as "True" is not mistaken for a deliberate empty
                // value.
                if (value.empty()) return warning("the service starts without a database");
                if (parse_database_link(value)) return std::nullopt;
                return warning(
                    "neither true nor false: the service starts without a database, and every "
                    "request that needs one fails");
            },
            "exactly true (TCP) or false (instance socket); anything else, empty included, "
            "starts the service without a database"};
}

Parser storage_backend() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty()) return warning("uploaded files are not stored anywhere");
                // The comparison is exact, so "S3" counts as unknown.
                if (value == "gcs" || value == "s3" || value == "local") return std::nullopt;
                return warning(
                    "unknown storage back end: uploaded files are not stored, and /readyz says "
                    "storage is not ok");
            },
            "gcs, s3 or local"};
}

// The start of every paging link and local file address: without a scheme each of them
// would be a relative path.
Parser client_origin() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                std::string start = lower(value.substr(0, 8));
                bool http = start.starts_with("http://") && value.size() > 7;
                bool https = start.starts_with("https://") && value.size() > 8;
                if (value.empty() || http || https) return std::nullopt;
                return fatal("no http:// or https:// scheme");
            },
            "http:// or https:// followed by the host (and port), such as "
            "https://api.example.com"};
}

Parser signing_key() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // Handled before the length test, as an empty key turns tokens off altogether and
                // does not merely weaken them.
                if (value.empty()) return warning("no access token will be issued or accepted");
                if (value.size() < kShortestSecret)
                    return warning("shorter than " + std::to_string(kShortestSecret) +
                                   " bytes: the tokens it signs are easier to forge");
                return std::nullopt;
            },
            std::to_string(kShortestSecret) + " bytes or more (scripts/new-env makes one)"};
}

// Seconds added to the sign-in time; read as accounts/tokens.cpp reads it. An empty value
// matters only once tokens are signed.
Parser token_lifetime() {
    // 315360000 seconds, counting years of 365 days. The lambda can use it without a capture
    // because it is a compile-time constant and only its value is read.
    constexpr long long kMost = 10LL * 365 * 24 * 60 * 60;
    return {[](const std::string& value, const Settings& s) -> std::optional<Verdict> {
                if (value.empty()) {
                    // Without a signing key no token is issued, so a missing lifetime harms
                    // nothing.
                    if (s.jwt_secret.empty()) return std::nullopt;
                    return fatal("every sign-in would fail");
                }
                std::optional<long long> n = parse_whole_number(value);
                if (!n) return fatal("not a whole number of seconds: every sign-in would fail");
                if (*n < 1 || *n > kMost) return fatal("out of range");
                return std::nullopt;
            },
            "whole seconds from 1 to " + std::to_string(kMost) + " (ten years), such as 3600"};
}

Parser google_client() {
    return {[](const std::string& value, const Settings& s) -> std::optional<Verdict> {
                // Any identifier given is accepted as it stands; its form is not examined. An
                // empty one always gives a warning, and the access policy decides which.
                if (!value.empty()) return std::nullopt;
                // The identifier is no secret: under a policy, trusting it would let anyone
                // sign in as any Google-linked user.
                if (!s.access_policy_file.empty())
                    return warning(
                        "Google sign-in is refused (401) while ACCESS_POLICY_FILE is "
                        "set: it needs ID tokens for this client");
                return warning("Google sign-in trusts the account identifier sent by the client");
            },
            "the app's OAuth client id"};
}

// Says whether a name leads to a zone file. The refusal of a leading slash matters because joining
// an absolute path with operator/ discards the directory in front, and ".." could climb out of it.
bool known_timezone(const std::string& name) {
    if (name.empty() || name == "Local" || name == "UTC") return true;
    // Zone names are relative paths inside the zone database; refuse anything else.
    if (name.front() == '/' || name.find("..") != std::string::npos) return false;
    // With an error_code the lookup returns false for a missing file instead of throwing. A
    // directory such as Asia is no regular file, so a region without a city is unknown as well.
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") / name,
                                            ec);
}

Parser time_zone() {
    // The closing true sets every_command; this is the one parser that does so.
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (known_timezone(value)) return std::nullopt;
                return warning("unknown time zone");
            },
            "a zone name under /usr/share/zoneinfo such as Asia/Jakarta, Local, UTC, or empty",
            true};
}

Parser listen_address() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // The check calls the address parser and passes its error on as the reason, so the
                // rules for an address are not repeated here and cannot drift apart. An empty
                // value is handed over as well.
                auto parsed = parse_metrics_address(value);
                if (!parsed) return fatal(parsed.error());
                return std::nullopt;
            },
            "IP:port, [IPv6]:port or :port (every interface) such as 127.0.0.1:9464, or empty "
            "for the main port"};
}

Parser allowed_origins() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // Only success or the error matters here; the parsed list is dropped. An empty
                // value passes because the parser puts the defaults in its place.
                auto parsed = parse_allowed_origins(value);
                if (!parsed) return fatal(parsed.error());
                return std::nullopt;
            },
            "comma-separated origins scheme://host[:port] in lower case, such as "
            "https://app.example.com, or empty for " +
                std::string(kDefaultAllowedOrigins)};
}

Parser run_mode() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                // Compared exactly, so "Release" draws the warning.
                if (value.empty() || value == "release" || value == "debug") return std::nullopt;
                return warning("not a mode: the routes are listed as in debug");
            },
            "release, debug, or empty for debug"};
}

Parser log_format() {
    return {[](const std::string& value, const Settings&) -> std::optional<Verdict> {
                if (value.empty() || value == "text" || value == "json") return std::nullopt;
                // Fatal, whereas an unknown run mode only warns: no format is named here to fall
                // back on for an unknown word.
                return fatal("not a log format");
            },
            "text, json, or empty for text"};
}

// Built on the first call and shared by later ones; C++ makes that first initialisation of a local
// static safe between threads. The returned reference stays valid until the program ends.
const std::vector<Rule>& rules() {
    using S = Settings;
    // Findings come out in the order of these rows. A closing true marks a value that must not be
    // printed, so a new password or key needs it. A new setting needs a row even if any text will
    // do, or check_unknown_keys may report its name as a mistake. Defaults and ranges given here
    // are for checking and wording, and have to agree with the code that reads the setting.
    static const std::vector<Rule> table = {
        {"MAIN_DB_DRIVER", &S::db_driver, database_driver()},
        {"MAIN_DB_USER", &S::db_user, any_text()},
        {"MAIN_DB_PASSWORD", &S::db_password, any_text(), true},
        {"MAIN_DB_HOST", &S::db_host, any_text()},
        {"MAIN_DB_PORT", &S::db_port, database_port()},
        {"MAIN_DB_NAME", &S::db_name, any_text()},
        {"MAIN_DB_IS_PORT", &S::db_is_port, database_link()},
        {"MAIN_INSTANCE_UNIX_SOCKET", &S::instance_socket, any_text()},
        {"DB_DEBUG_MODE", &S::db_debug_mode_text, debug_flag()},
        {"MAIN_PORT", &S::port, listening_port()},
        {"MAIN_MODE", &S::mode, run_mode()},
        {"LOG_FORMAT", &S::log_format, log_format()},
        {"MAIN_PATH_PUBLIC", &S::path_public, any_text()},
        {"MAIN_CLIENT_ORIGIN", &S::client_origin, client_origin()},
        {"JWT_SECRET", &S::jwt_secret, signing_key(), true},
        {"JWT_TIME_TO_LIVE", &S::jwt_time_to_live, token_lifetime()},
        {"MAIL_URL", &S::mail_url, any_text()},
        {"MAIL_API_KEY", &S::mail_api_key, any_text(), true},
        {"MAIL_TIMEOUT", &S::mail_timeout, seconds(30)},
        {"GCS_WHERE_FILE_STORED", &S::storage_backend, storage_backend()},
        {"NAME_BUCKET", &S::bucket_name, any_text()},
        {"GCS_DOMAIN_URL", &S::gcs_domain_url, any_text()},
        {"S3_DOMAIN_URL", &S::s3_domain_url, any_text()},
        {"GCS_SERVICE_ACCOUNT_FILE_PATH", &S::gcs_credentials_file, any_text()},
        {"DO_ACCESS_KEY", &S::s3_access_key, any_text(), true},
        {"DO_SECRET_KEY", &S::s3_secret_key, any_text(), true},
        {"DO_REGION", &S::s3_region, any_text()},
        {"DO_ENDPOINT", &S::s3_endpoint, any_text()},
        {"TIMEZONE", &S::timezone, time_zone()},
        {"GCS_API_URL", &S::gcs_api_url, any_text()},
        {"GCS_TOKEN_URL", &S::gcs_token_url, any_text()},
        {"STORAGE_TIMEOUT", &S::storage_timeout, seconds(60)},
        {"HTTP_THREADS", &S::http_threads, whole_number(1, 256, 1)},
        {"HTTP_WORKERS", &S::worker_threads, whole_number(1, 4096, 16)},
        {"HTTP_OUTGOING_WORKERS", &S::outgoing_workers, whole_number(1, 1024, 8)},
        {"HTTP_BODY_MEMORY_MB", &S::http_body_memory_mb, whole_number(1, 1'048'576, 256)},
        {"DB_POOL_SIZE", &S::db_pool_size, whole_number(1, 1000, 16)},
        {"HTTP_MAX_CONNECTIONS", &S::http_max_connections, whole_number(1, 1'000'000, 10000)},
        {"HTTP_CONNECTIONS_PER_ADDRESS_PERCENT", &S::http_connections_per_address_percent,
         whole_number(1, 100, 10)},
        {"DB_STATEMENT_TIMEOUT", &S::db_statement_timeout, seconds(30)},
        {"DB_PREPARED", &S::db_prepared, boolean("true")},
        {"DB_RECONNECT_MAX_DELAY_MS", &S::db_reconnect_max_delay_ms,
         whole_number(10, 60'000, 1000)},
        {"GOOGLE_CLIENT_ID", &S::google_client_id, google_client()},
        {"GOOGLE_JWKS_URL", &S::google_jwks_url, any_text()},
        {"GOOGLE_KEYS_TIMEOUT", &S::google_keys_timeout, seconds(kDefaultGoogleKeysTimeout)},
        {"SIGN_IN_ACCOUNT_ATTEMPTS", &S::sign_in_account_attempts,
         whole_number(1, 1'000'000, kDefaultAccountAttempts)},
        {"SIGN_IN_ACCOUNT_WINDOW", &S::sign_in_account_window, seconds(kDefaultAttemptWindow)},
        {"SIGN_IN_ADDRESS_ATTEMPTS", &S::sign_in_address_attempts,
         whole_number(1, 1'000'000, kDefaultAddressAttempts)},
        {"SIGN_IN_ADDRESS_WINDOW", &S::sign_in_address_window, seconds(kDefaultAttemptWindow)},
        {"SIGN_IN_ACCOUNT_TOTAL_ATTEMPTS", &S::sign_in_account_total_attempts,
         whole_number(1, 1'000'000, kDefaultAccountTotalAttempts)},
        {"REGISTER_ADDRESS_ATTEMPTS", &S::register_address_attempts,
         whole_number(1, 1'000'000, kDefaultRegisterAttempts)},
        {"REGISTER_ADDRESS_WINDOW", &S::register_address_window, seconds(kDefaultAttemptWindow)},
        {"METRICS_ENABLED", &S::metrics_enabled, boolean("true")},
        {"DOCS_ENABLED", &S::docs_enabled, boolean("true")},
        {"UPLOADS_SERVE", &S::uploads_serve, boolean("true")},
        {"CORS_ALLOWED_ORIGINS", &S::cors_allowed_origins, allowed_origins()},
        {"METRICS_ADDRESS", &S::metrics_address, listen_address()},
        {"ACCESS_POLICY_FILE", &S::access_policy_file, any_text()},
    };
    return table;
}

}  // namespace

// Goes through the whole table without stopping at a fatal finding, so one run shows every
// problem. An empty result means that no check objected.
std::vector<Finding> check_settings(const Settings& s) {
    std::vector<Finding> findings;
    for (const Rule& rule : rules()) {
        const std::string& value = s.*rule.field;
        std::optional<Verdict> verdict = rule.parser.check(value, s);
        if (!verdict) continue;
        // A finished line reads: MAIN_PORT="abc": not a port number; accepted: a port number from
        // 1 to 65535; and so on.
        findings.push_back(
            {verdict->severity, rule.parser.every_command,
             subject(rule, value) + ": " + verdict->why + "; accepted: " + rule.parser.accepted});
    }
    return findings;
}

namespace {

// Taken from the rules, so there is no second list of names to keep up to date.
std::vector<std::string> setting_names() {
    std::vector<std::string> names;
    for (const Rule& rule : rules()) names.emplace_back(rule.name);
    return names;
}

// The beginnings of the settings' names; other variables (PATH, LANG, ...) are not ours.
constexpr std::string_view kOurPrefixes[] = {
    "MAIN_",    "DB_",   "HTTP_",    "JWT_",     "GCS_",         "GOOGLE_",
    "MAIL_",    "LOG_",  "S3_",      "DO_",      "SIGN_IN_",     "REGISTER_",
    "METRICS_", "DOCS_", "UPLOADS_", "STORAGE_", "ACCESS_POLICY"};
// Read by the libraries the service uses (curl's proxy), not by the service itself.
constexpr std::string_view kForeignNames[] = {"HTTP_PROXY"};

// Counts the fewest insertions, deletions and replacements of one character that turn a into b.
// "MAIN_PRT" is 1 away from "MAIN_PORT"; two swapped letters, as in "MAIN_PROT", cost 2. One row
// of the usual table is kept and overwritten for each character of a.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    // Against an empty a, the first j characters of b take j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The old row[0] must be saved before it is overwritten: it is the diagonal neighbour of
        // the first cell.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // At this point row[j] still belongs to the previous row and row[j - 1] already to
            // this one, so the three terms are a deletion, an insertion and a replacement. The
            // comparison adds 0 for equal characters and 1 otherwise.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Reports each key that begins like a setting but is none, with a suggestion. Keys with other
// beginnings are passed over silently, since the environment is full of variables that belong to
// other programs.
std::vector<Finding> check_unknown_keys(const std::vector<std::string>& keys) {
    const std::vector<std::string> names = setting_names();
    std::vector<Finding> findings;
    for (const std::string& key : keys) {
        // The match is case-sensitive, so "main_port" is treated as foreign.
        auto ours = [&](std::string_view prefix) { return key.starts_with(prefix); };
        if (!std::any_of(std::begin(kOurPrefixes), std::end(kOurPrefixes), ours)) continue;
        if (std::find(names.begin(), names.end(), key) != names.end()) continue;
        if (std::find(std::begin(kForeignNames), std::end(kForeignNames), key) !=
            std::end(kForeignNames))
            continue;
        // The nearest by edits, among the settings of the same first word when there are any.
        std::string_view word = std::string_view(key).substr(0, key.find('_') + 1);
        // Pairs compare by their first part, and false sorts before true, so a name with the same
        // first word beats any other however close that one is. For "MAIN_PROT" the word is
        // "MAIN_" and the nearest name MAIN_PORT. Each prefix contains an underscore, so the word
        // is never empty here.
        auto rank = [&](const std::string& name) {
            return std::pair(!name.starts_with(word), edit_distance(key, name));
        };
        // On a tie std::min_element keeps the first, which is the earlier row of the table. The
        // result can be dereferenced because the table is not empty.
        auto nearest =
            std::min_element(names.begin(), names.end(),
                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
        // A name in plain letters as it is; anything odd quoted and escaped.
        std::string quoted = shown(key);
        std::string name = quoted.size() == key.size() + 2 ? key : quoted;
        findings.push_back(
            {Severity::kWarning, true, name + ": not a setting; did you mean " + *nearest + "?"});
    }
    return findings;
}

// Lists the names of all variables now in the environment, without their values, in the form
// check_unknown_keys takes.
std::vector<std::string> environment_keys() {
    std::vector<std::string> keys;
    // The array ends with a null pointer, and environ itself may be null once the environment has
    // been cleared; the condition covers both.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The name is copied into a string of its own, so the list stays valid when the
        // environment changes later. An entry without '=' is taken whole.
        keys.emplace_back(text.substr(0, text.find('=')));
    }
    return keys;
}

}  // namespace lw::config
