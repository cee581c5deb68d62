#pragma once
// The text forms a request's date-time field accepts: one value names the reader the handler
// runs and the pattern the API document gives, so the two cannot differ.
#include <string_view>

#include "util/time.hpp"

namespace lw::api {

enum class DateForm {
    kNone,                  // not a date-time
    kRfc3339,               // "2024-05-01T10:00:00Z", as JSON answers write them
    kRequestDate,           // "2024-05-01 10:00:00", read as UTC
    kRequestDateOrRfc3339,  // either
};

// The form's reader; the request date's own error text when neither form fits.
inline Result<Instant> read_date(DateForm form, std::string_view text) {
    if (form == DateForm::kRfc3339) {
        if (auto zoned = parse_rfc3339(text)) return *zoned;
        return fail("invalid date-time \"" + std::string(text) + "\": expected RFC 3339");
    }
    auto plain = parse_request_date(text);
    if (plain || form != DateForm::kRequestDateOrRfc3339) return plain;
    if (auto zoned = parse_rfc3339(text)) return *zoned;
    return plain;
}

}  // namespace lw::api
