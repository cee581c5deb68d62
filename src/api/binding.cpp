/*
 * Converts one JSON value or one form text into a record member, with an overload for each member
 * type; bind_json and bind_form choose it by visiting the field's member pointer. The two families
 * treat emptiness differently: a JSON null leaves the member alone, while an empty form text
 * overwrites it. Text members of both pass the same check before they are stored. A refusal comes
 * back as a Status that names the key and ends the binding, with earlier fields already filled.
 */
#include "api/binding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

namespace lw::api {

namespace {

using Json = nlohmann::ordered_json;

// Integers and fractions are both "a number", so 1.5 sent for an integer reads "expected an
// integer, got a number".
const char* kind_of(const Json& v) {
    if (v.is_string()) return "text";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return "null";
}

// Names the kind of the JSON value and not its content, whereas wrong_text quotes the text it
// refuses.
Error wrong_json(std::string_view key, std::string_view expected, const Json& v) {
    return Error{"invalid value for field \"" + std::string(key) + "\": expected " +
                 std::string(expected) + ", got " + kind_of(v)};
}

Error wrong_text(std::string_view key, std::string_view expected, std::string_view text) {
    return Error{"invalid value \"" + std::string(text) + "\" for field \"" + std::string(key) +
                 "\": expected " + std::string(expected)};
}

// Text that every database keeps byte for byte: PostgreSQL cuts it at a NUL and refuses
// invalid UTF-8, SQLite would keep either, so both are refused before anything is stored.
Status check_text(std::string_view text, std::string_view key) {
    if (text.find('\0') != std::string_view::npos) {
        return fail("invalid value for field \"" + std::string(key) +
                    "\": text holds a NUL character");
    }
    // A NUL is valid UTF-8, so this check does not cover the one above.
    if (!is_valid_utf8(text)) {
        return fail("invalid value for field \"" + std::string(key) +
                    "\": text is not valid UTF-8");
    }
    return {};
}

}  // namespace

Status check_one_line(std::string_view text, std::string_view key) {
    // The cast matters where char is signed: the byte 0xC3 of an accented letter would be -61,
    // below 0x20, and ordinary UTF-8 text would be refused.
    bool control = std::any_of(text.begin(), text.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (!control) return {};
    return fail("invalid value for field \"" + std::string(key) +
                "\": text holds a control character");
}

namespace {

// from_chars takes no leading plus, so one is removed: "+5" gives 5. The whole text must be used,
// and overflow is refused. For "12x" `out` already holds 12 when false is returned, so a refused
// record must not be used.
template <class Int>
bool parse_whole(std::string_view text, Int& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

Status set_from_json(std::int64_t& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    // is_number_integer is also true for unsigned values, so without this test 9223372036854775808
    // would pass and turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        return wrong_json(key, "an integer within 64 bits", v);
    }
    if (!v.is_number_integer()) return wrong_json(key, "an integer", v);
    out = v.get<std::int64_t>();
    return {};
}

Status set_from_json(std::uint64_t& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    // The JSON parser keeps whole numbers without a minus sign as unsigned, so -1 and 1.0 both
    // fall through to the error.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    return wrong_json(key, "a non-negative integer", v);
}

Status set_from_json(std::string& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrong_json(key, "text", v);
    // JSON can carry a NUL as an escape, so its strings need the same check as form texts.
    return set_from_text(out, v.get_ref<const std::string&>(), key);
}

Status set_from_json(double& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    if (!v.is_number()) return wrong_json(key, "a number", v);
    // Whole numbers are accepted too; beyond 2^53 they may be rounded.
    out = v.get<double>();
    return {};
}

Status set_from_json(std::optional<bool>& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return wrong_json(key, "a boolean", v);
    out = v.get<bool>();
    return {};
}

Status set_from_json(std::optional<Instant>& out, const Json& v, std::string_view key) {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrong_json(key, "an RFC 3339 date-time text", v);
    auto t = parse_rfc3339(v.get_ref<const std::string&>());
    // A string that is no date-time gets the same expectation as a wrong kind, but ends in "got
    // text".
    if (!t) return wrong_json(key, "an RFC 3339 date-time text", v);
    out = *t;
    return {};
}

Status set_from_json(std::optional<std::string>& out, const Json& v, std::string_view key) {
    // Null does not clear the optional: a value it already holds stays.
    if (v.is_null()) return {};
    if (!v.is_string()) return wrong_json(key, "text", v);
    return set_from_text(out, v.get_ref<const std::string&>(), key);
}

// Form texts: an empty text means zero (or false), as form readers usually treat it.
Status set_from_text(std::int64_t& out, std::string_view text, std::string_view key) {
    // bind_form skips absent keys, so this is a key sent without a value: "role_id=" sets 0, while
    // leaving it out keeps the old number.
    if (text.empty()) return out = 0, Status{};
    if (!parse_whole(text, out)) return wrong_text(key, "an integer", text);
    return {};
}

Status set_from_text(std::uint64_t& out, std::string_view text, std::string_view key) {
    if (text.empty()) return out = 0, Status{};
    if (!parse_whole(text, out)) return wrong_text(key, "a non-negative integer", text);
    return {};
}

Status set_from_text(std::string& out, std::string_view text, std::string_view key) {
    if (Status checked = check_text(text, key); !checked) return checked;
    out = std::string(text);
    return {};
}

Status set_from_text(double& out, std::string_view text, std::string_view key) {
    if (text.empty()) return out = 0, Status{};
    // Parsed into a local, so `out` changes only on success. from_chars also reads "inf" and
    // "nan", hence the isfinite test.
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) {
        return wrong_text(key, "a number", text);
    }
    out = v;
    return {};
}

Status set_from_text(std::optional<bool>& out, std::string_view text, std::string_view key) {
    // Only the listed spellings count: "on" or "yes" is an error, not true.
    if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
        text == "FALSE" || text == "False") {
        out = false;
    } else if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
               text == "True") {
        out = true;
    } else {
        return wrong_text(key, "a boolean", text);
    }
    return {};
}

// An empty field is the zero date-time, as form readers fill an empty time; an absent one
// leaves the member null.
Status set_from_text(std::optional<Instant>& out, std::string_view text, std::string_view key) {
    if (text.empty()) return out = kZeroTime, Status{};
    auto t = parse_rfc3339(text);
    if (!t) return wrong_text(key, "an RFC 3339 date-time", text);
    out = *t;
    return {};
}

Status set_from_text(std::optional<std::string>& out, std::string_view text, std::string_view key) {
    if (Status checked = check_text(text, key); !checked) return checked;
    // An empty text is a value here: the optional then holds "", which differs from null.
    out = std::string(text);
    return {};
}

}  // namespace lw::api
