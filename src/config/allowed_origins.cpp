/*
 * Turns a comma-separated setting into a list of browser origins, or into an error naming the
 * first bad entry. parse_allowed_origins cuts and trims the entries, and origin_fault checks each
 * from left to right: scheme, host, then port. Entries are refused and never rewritten, since a
 * corrected spelling would hide that the setting differs from what is compared.
 */
#include "config/allowed_origins.hpp"

#include <algorithm>
#include <charconv>

namespace lw::config {

namespace {

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_host_char(char c) {
    return is_lower_alnum(c) || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Why `origin` is not what a browser sends in Origin, or "" when it is.
std::string origin_fault(std::string_view origin) {
    // A separator at position 0 means an empty scheme; refusing it here makes scheme.front() below
    // valid.
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return "no scheme:// in front";
    std::string_view scheme = origin.substr(0, sep);
    if (!(scheme.front() >= 'a' && scheme.front() <= 'z') ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_lower_alnum(c) || c == '+' || c == '-' || c == '.'; }))
        return "the scheme must be lower-case letters, digits, + - .";
    std::string_view rest = origin.substr(sep + 3);
    if (rest.find_first_of("/?#@") != std::string_view::npos)
        return "an origin has no path, query or user name";
    std::string_view host = rest;
    bool ipv6 = !rest.empty() && rest.front() == '[';
    if (ipv6) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return "an IPv6 host without its ]";
        // For "[::1]:8080" the bracket closes at 4, so host is "::1" and rest becomes ":8080".
        host = rest.substr(1, close - 1);
        if (!std::all_of(host.begin(), host.end(), is_ipv6_char))
            return "not an IPv6 address in lower case";
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return "only :port may follow the host";
    } else {
        // Without a colon find gives npos, and substr then takes all of rest as the host.
        host = rest.substr(0, rest.find(':'));
        if (!std::all_of(host.begin(), host.end(), is_host_char))
            return "the host must be lower-case letters, digits, - and .";
        rest.remove_prefix(host.size());
    }
    if (host.empty()) return "no host";
    if (rest.empty()) return "";
    // Both branches leave rest either empty or starting with the colon, which is skipped here.
    std::string_view port = rest.substr(1);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end test catches "80x", ec catches a number too large for unsigned, and the ban on a
    // leading zero also rules out port 0.
    if (port.empty() || port.front() == '0' || ec != std::errc() ||
        end != port.data() + port.size() || number > 65535)
        return "the port must be a number from 1 to 65535 without leading zeros";
    return "";
}

}  // namespace

Result<std::vector<std::string>> parse_allowed_origins(std::string_view text) {
    // Blanks alone count as empty, so they select the defaults instead of failing as an empty
    // entry.
    if (trim_blanks(text).empty()) text = kDefaultAllowedOrigins;
    std::vector<std::string> origins;
    while (true) {
        auto comma = text.find(',');
        std::string_view origin = trim_blanks(text.substr(0, comma));
        if (origin.empty()) return fail("an empty entry between commas");
        if (std::string why = origin_fault(origin); !why.empty())
            return fail("\"" + std::string(origin) + "\": " + why);
        origins.emplace_back(origin);
        if (comma == std::string_view::npos) break;
        // After a trailing comma text is empty, and the next round fails on it: "a," is refused
        // just as "a,,b" is.
        text.remove_prefix(comma + 1);
    }
    return origins;
}

}  // namespace lw::config
