#pragma once
// Points in time and their text forms.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lw {

// Microseconds, the finest any of our databases keeps, reach far beyond the years 1-9999
// that the texts below cover.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The ends of what the texts can name: years 1 to 9999 in UTC.
inline constexpr Instant kFirstInstant{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr Instant kLastInstant{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} -
                                      std::chrono::microseconds{1}};

// 0001-01-01T00:00:00Z, the date-time an empty form field or an empty payment date stands for.
inline constexpr Instant kZeroTime = kFirstInstant;

inline Instant now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// RFC 3339 in UTC with "Z", fraction digits only as many as needed (at most six).
std::string format_rfc3339(Instant t);

// "YYYY-MM-DD HH:MM:SS" followed by `fraction_digits` digits (none when 0), UTC.
std::string format_sql_utc(Instant t, int fraction_digits);

// Reads "YYYY-MM-DD[ T]HH:MM:SS[.fraction][Z|±HH[:MM[:SS]]]"; no zone means UTC. The year
// may have five digits, as PostgreSQL writes the last instant east of UTC. Fractions finer
// than a microsecond are cut; instants outside the years 1-9999 UTC are refused.
std::optional<Instant> parse_timestamp(std::string_view text);

// RFC 3339 as JSON date-times are written: "T" and a zone ("Z" or ±HH:MM) required.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The request date format, read as UTC: "YYYY-MM-DD H[H]:MM:SS", then optionally "." or ","
// and 1-9 digits, nothing else; a real calendar day. The error names the text and the form.
Result<Instant> parse_request_date(std::string_view text);

// The current local time in a strftime format.
std::string local_time_text(const char* format);

// "YYYY/MM/DD HH:MM:SS" in the machine's local zone.
inline std::string local_log_stamp() {
    return local_time_text("%Y/%m/%d %H:%M:%S");
}

}  // namespace lw
