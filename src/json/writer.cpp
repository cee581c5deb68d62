/*
 * Builds JSON text by appending to one string, without a tree in between. Writer's methods that
 * start a value or a key call separate() first, which places the commas from a stack with one flag
 * per open container. Callers must pair begin and end calls and follow a key with exactly one
 * value, as neither is checked. Strings go through append_quoted and doubles through
 * format_number.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

namespace lw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    append_u_escape(out, c);
                    break;
                default:
                    // JSON forbids raw control characters inside strings; those without a short
                    // form above get the long one.
                    if (c < 0x20)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned code = 0;
        std::size_t len = utf8_sequence(s, i, code);
        // A length of 0 marks a bad sequence. One byte is replaced and skipped, so reading resumes
        // at the very next byte and valid text after it survives.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (code == 0x2028 || code == 0x2029) {
            append_u_escape(out, code);
            i += len;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

std::string format_number(double value) {
    if (!std::isfinite(value)) return "null";  // JSON has no NaN or infinity
    char buf[64];
    double magnitude = std::fabs(value);
    // Zero is kept out of the exponent form. 1e-6 is still written as 0.000001, while 1e-7 and
    // 1e21 take an exponent.
    bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (exponent) {
        // to_chars writes e-07; the usual JSON form is e-7.
        auto e = out.find('e');
        // The position after 'e' holds the sign, so the one after that is the first digit: "1e-07"
        // loses its 0, "1e-10" and "1e+21" stay.
        if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0') out.erase(e + 2, 1);
    }
    return out;
}

// A value right after its key needs no comma, as key() has already placed one if due. Otherwise a
// comma goes before all but the first item of the innermost container; at the top level there is
// none.
void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    // Pushed after separate(), which must still see the flag of the enclosing container.
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    // Needs an open container; the enclosing one then carries on with its own flag.
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    append_quoted(out_, text);
    return *this;
}

Writer& Writer::number(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::number(double value) {
    separate();
    out_ += format_number(value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::time(Instant t) {
    separate();
    append_quoted(out_, format_rfc3339(t));
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    // Counts as one value for the commas, and `json` is not checked.
    separate();
    out_ += json;
    return *this;
}

}  // namespace lw::json
