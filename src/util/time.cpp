#include "util/time.hpp"

#include <cstdio>
#include <ctime>

namespace lw {

namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    long long nanos;
};

Civil to_civil(Instant t) {
    // Whole seconds first: days converted to nanoseconds overflow near the ends
    // of the range.
    auto count = t.time_since_epoch().count();
    long long nanos = count % 1'000'000'000;
    sys_seconds second_point{seconds{count / 1'000'000'000}};
    if (nanos < 0) nanos += 1'000'000'000, second_point -= seconds{1};
    auto day_point = floor<days>(second_point);
    year_month_day ymd{day_point};
    auto rest = second_point - day_point;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()),
            unsigned(ymd.month()),
            unsigned(ymd.day()),
            unsigned(h.count()),
            unsigned(m.count()),
            unsigned(s.count()),
            nanos};
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string format_rfc3339(Instant t) {
    Civil c = to_civil(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day,
                          c.hour, c.minute, c.second);
    std::string out(buf, n);
    if (c.nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", c.nanos);
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out += 'Z';
    return out;
}

std::string format_sql_utc(Instant t, int fraction_digits) {
    Civil c = to_civil(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day,
                          c.hour, c.minute, c.second);
    std::string out(buf, n);
    if (fraction_digits > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", c.nanos);
        out.append(frac, 1 + fraction_digits);
    }
    return out;
}

std::optional<Instant> parse_timestamp(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0'), ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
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
            if (pos < s.size() && digits(s, pos, 2, om)) pos += 2;
            if (pos < s.size() && s[pos] == ':') ++pos;
            if (pos < s.size() && digits(s, pos, 2, osec)) pos += 2;
            offset_seconds = sign * (oh * 3600L + om * 60L + osec);
        }
        if (pos != s.size()) return std::nullopt;
    }
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    auto whole = (sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset_seconds})
                     .time_since_epoch()
                     .count();
    // An Instant holds nanoseconds in 64 bits (about the years 1678 to 2261): refuse what does
    // not fit. Negative seconds lend one to the fraction, so only the sum can reach the edge.
    long long fraction = nanos, total = 0;
    if (whole < 0) ++whole, fraction -= 1'000'000'000;
    if (__builtin_mul_overflow(whole, 1'000'000'000LL, &total) ||
        __builtin_add_overflow(total, fraction, &total)) {
        return std::nullopt;
    }
    return Instant{nanoseconds{total}};
}

std::string local_time_text(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace lw
