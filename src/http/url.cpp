/*
 * Splits query strings into ordered name/value pairs and converts text to and from its
 * percent-encoded form. parse_query cuts the raw text first, decodes both halves of a pair with
 * percent_decode and stores them in a Values, which keeps duplicates. Lookups are linear scans
 * from the front or the back.
 */
#include "http/url.hpp"

#include <cctype>

namespace lw::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The view points into the stored pairs, so a later add or append may leave it dangling.
std::optional<std::string_view> Values::first(std::string_view name) const {
    for (const auto& [k, v] : pairs_) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string_view> Values::last(std::string_view name) const {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
        if (it->first == name) return std::string_view(it->second);
    }
    return std::nullopt;
}

std::string Values::get(std::string_view name) const {
    auto v = first(name);
    return v ? std::string(*v) : std::string();
}

// The new pairs go to the end: for a shared name first() still finds the old value, while last()
// finds the one from `other`.
void Values::append(const Values& other) {
    pairs_.insert(pairs_.end(), other.pairs_.begin(), other.pairs_.end());
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must be there: "%41" decodes to "A", "%4" fails.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string query_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, unsigned so that the shift below indexes kHex correctly: byte 0xC3 becomes
    // %C3.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Values parse_query(std::string_view query) {
    Values values;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Cut before decoding, so an escaped %26 or %3D stays part of a name or value.
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        // Without '=' the value is empty; with several, the first one splits: "a=b=c" gives "a"
        // and "b=c".
        auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (!name || !value) continue;
        values.add(std::move(*name), std::move(*value));
    }
    return values;
}

}  // namespace lw::http
