#pragma once
// Points in time and their text forms.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Instant now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// RFC 3339 in UTC with "Z", fraction digits only as many as needed (at most nine).
std::string format_rfc3339(Instant t);

// "YYYY-MM-DD HH:MM:SS" followed by `fraction_digits` digits (none when 0), UTC.
std::string format_sql_utc(Instant t, int fraction_digits);

// Reads "YYYY-MM-DD[ T]HH:MM:SS[.fraction][Z|±HH[:MM]]"; no zone means UTC.
std::optional<Instant> parse_timestamp(std::string_view text);

// The current local time in a strftime format.
std::string local_time_text(const char* format);

// "YYYY/MM/DD HH:MM:SS" in the machine's local zone.
inline std::string local_log_stamp() {
    return local_time_text("%Y/%m/%d %H:%M:%S");
}

}  // namespace lw
