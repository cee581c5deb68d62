/*
 * Converts between Instant and UTC text in both directions. The formatters split an instant into
 * calendar fields through to_civil and print those. The parsers check fixed character positions
 * with digits, read the fraction, validate the calendar day and clock fields, and finish in
 * in_range, which applies the zone offset and the limits on instants. parse_rfc3339 only tests for
 * the stricter form and leaves the reading to parse_timestamp, while parse_request_date has its
 * own reader because it reports why a text was refused.
 */
#include "util/time.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace lw {

namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    long long micros;
};

Civil to_civil(Instant t) {
    // floor rounds towards the earlier day, so the rest is never negative even before 1970: one
    // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
    auto day_point = floor<days>(t);
    year_month_day ymd{day_point};
    auto rest = t - day_point;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()),     unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
            unsigned(m.count()), unsigned(s.count()),   rest.count()};
}

std::string date_and_time(const Civil& c, char separator) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", c.year, c.month, c.day,
                          separator, c.hour, c.minute, c.second);
    return std::string(buf, n);
}

// Checks the length before reading, so callers may pass positions beyond the end. On failure `out`
// may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads up to six fraction digits as microseconds and skips any further ones; `pos` stops
// after the last digit. Fails without a digit.
bool fraction(std::string_view s, std::size_t& pos, long long& micros, std::size_t max_digits) {
    std::size_t count = 0;
    micros = 0;
    while (pos < s.size() && is_digit(s[pos]) && count < max_digits) {
        if (count < 6) micros = micros * 10 + (s[pos] - '0');
        ++count, ++pos;
    }
    // Scales a short fraction up to microseconds: ".5" reads as 5 and five more multiplications
    // make it 500000.
    for (std::size_t n = count; n < 6; ++n) micros *= 10;
    return count > 0;
}

std::optional<Instant> in_range(sys_days day, int h, int mi, int se, long long micros,
                                long offset_seconds) {
    // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00. The limits are tested
    // afterwards, so a local time in year 10000 passes if its UTC instant still falls in 9999.
    Instant t =
        day + hours{h} + minutes{mi} + seconds{se} + microseconds{micros} - seconds{offset_seconds};
    if (t < kFirstInstant || t > kLastInstant) return std::nullopt;
    return t;
}

}  // namespace

std::string format_rfc3339(Instant t) {
    Civil c = to_civil(t);
    std::string out = date_and_time(c, 'T');
    // A nonzero value guarantees that the trimming loop stops at some digit; 120000 becomes ".12".
    if (c.micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", c.micros);
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out += 'Z';
    return out;
}

std::string format_sql_utc(Instant t, int fraction_digits) {
    Civil c = to_civil(t);
    std::string out = date_and_time(c, ' ');
    if (fraction_digits > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", c.micros);
        // Takes the point and the first digits, so the fraction is cut, not rounded: 123987 with
        // three digits gives ".123".
        out.append(frac, 1 + std::min(fraction_digits, 6));
    }
    return out;
}

std::optional<Instant> parse_timestamp(std::string_view s) {
    // Four year digits, or five for PostgreSQL's 10000-01-01 east of UTC.
    std::size_t y_len = s.size() > 5 && is_digit(s[4]) ? 5 : 4;
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, y_len, y)) return std::nullopt;
    // The full year is already in y; only its first digit is dropped from the view when there are
    // five.
    s.remove_prefix(y_len - 4);  // the positions below count from a four-digit year
    if (s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long long micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!fraction(s, pos, micros, std::string_view::npos)) return std::nullopt;
    }
    long offset_seconds = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            pos = s.size();
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1, oh = 0, om = 0, osec = 0;
            ++pos;
            if (!digits(s, pos, 2, oh)) return std::nullopt;
            pos += 2;
            if (pos < s.size() && s[pos] == ':') ++pos;
            // Minutes and seconds of the offset are optional. If digits fails here, pos stays put
            // and the end check below refuses the text.
            if (pos < s.size() && digits(s, pos, 2, om)) pos += 2;
            if (pos < s.size() && s[pos] == ':') ++pos;
            if (pos < s.size() && digits(s, pos, 2, osec)) pos += 2;
            // The sign covers the whole offset, so -03:30 is -12600 seconds.
            offset_seconds = sign * (oh * 3600L + om * 60L + osec);
        }
        if (pos != s.size()) return std::nullopt;
    }
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Second 60 is accepted for leap seconds and rolls over into the next minute when the instant
    // is summed.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    return in_range(sys_days{ymd}, h, mi, se, micros, offset_seconds);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    // The length test makes index 10 valid. A 'T' there also rules out five-digit years, which
    // push it one place further.
    if (text.size() < 20 || text[10] != 'T') return std::nullopt;
    char last = text.back();
    // An offset of the form ±HH:MM puts its sign sixth from the end, and the shortest such text
    // has 25 characters.
    bool zoned = last == 'Z' || (text.size() >= 25 &&
                                 (text[text.size() - 6] == '+' || text[text.size() - 6] == '-'));
    return zoned ? parse_timestamp(text) : std::nullopt;
}

Result<Instant> parse_request_date(std::string_view s) {
    auto refuse = [&](std::string_view why) {
        return fail("invalid date-time \"" + std::string(s) +
                    "\": expected YYYY-MM-DD HH:MM:SS[.fraction] in UTC (" + std::string(why) +
                    ")");
    };
    int y, mo, d, h, mi, se;
    // The hour may have one digit; the later positions move with it.
    std::size_t hour_digits = s.size() > 12 && s[12] == ':' ? 1 : 2;
    // For "2024-01-02 3:04:05" the hour has one digit, so this is 12 and the shortest valid text
    // is at + 6 = 18 characters.
    std::size_t at = 11 + hour_digits;  // the ":" after the hour
    if (!digits(s, 0, 4, y) || s.size() < at + 6 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, hour_digits, h) ||
        s[at] != ':' || !digits(s, at + 1, 2, mi) || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, se)) {
        return refuse("not of that form");
    }
    std::size_t pos = at + 6;
    long long micros = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        // Reading stops after nine digits, so a tenth is left over and refused below as unexpected
        // text.
        if (!fraction(s, pos, micros, 9)) return refuse("no digit after the decimal mark");
    }
    if (pos != s.size()) return refuse("unexpected text after the time");
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (y < 1 || !ymd.ok()) return refuse("no such day");
    if (h > 23 || mi > 59 || se > 59) return refuse("no such time of day");
    // Always holds a value: the year is 1 to 9999 and there is no offset to move the instant past
    // the limits.
    return *in_range(sys_days{ymd}, h, mi, se, micros, 0);
}

std::string local_time_text(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
    // string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace lw
