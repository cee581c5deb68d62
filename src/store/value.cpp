/*
 * Turns a database cell's text into typed values; each reader deals with NULL first, so the
 * optional is never dereferenced while empty.
 */
#include "store/value.hpp"

#include <charconv>
#include <cstdlib>

namespace lw::store {

std::int64_t cell_int(const Cell& cell) {
    if (!cell) return 0;
    std::int64_t v = 0;
    // Parsing stops without error at the first non-digit, so "12.70" gives 12; text that starts
    // with no number, such as ".5", takes the fallback below.
    auto res = std::from_chars(cell->data(), cell->data() + cell->size(), v);
    if (res.ec != std::errc()) return static_cast<std::int64_t>(cell_double(cell));
    return v;
}

std::uint64_t cell_uint(const Cell& cell) {
    if (!cell) return 0;
    std::uint64_t v = 0;
    // A failed parse leaves v at 0, so "-1" reads as 0.
    std::from_chars(cell->data(), cell->data() + cell->size(), v);
    return v;
}

double cell_double(const Cell& cell) {
    if (!cell) return 0;
    return std::strtod(cell->c_str(), nullptr);
}

std::optional<bool> cell_bool(const Cell& cell) {
    if (!cell) return std::nullopt;
    const std::string& s = *cell;
    return s == "t" || s == "true" || s == "TRUE" || s == "1";
}

std::optional<Instant> cell_time(const Cell& cell) {
    if (!cell) return std::nullopt;
    return parse_timestamp(*cell);
}

std::string cell_text(const Cell& cell) {
    return cell ? *cell : std::string();
}

}  // namespace lw::store
