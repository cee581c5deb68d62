#pragma once
// List paging: reading page/limit/sort, filters declared per resource, the paging block.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "util/result.hpp"

namespace lw::api {

struct Pagination {
    std::int64_t Limit = 10;
    std::int64_t Page = 1;
    std::string Sort = "id asc";
};

// Rows skipped before the page: (page - 1) × limit, none for a negative limit. Empty when
// the product does not fit in 64 bits: such a page lies past any row there can be.
std::optional<std::int64_t> rows_to_skip(const Pagination& paging);

// page > 0 is taken, any whole limit is taken (0 counts as the default 10), the last
// occurrence of each parameter wins, sort "a:b" reads "a b".
Pagination GeneratePaginationFromRequest(const http::Request& request);

// How a filter's value is bound: as sent, or parsed like a path id (a value that is no
// integer fails the list before any statement, the same on every database).
// A prefix filter binds the text followed by "%" (its own % and _ stay wildcards). A number
// filter binds a finite decimal number; any other value fails the list like an integer's.
enum class FilterType { kText, kInteger, kPrefix, kNumber };

// A filter a resource accepts: its query key and the condition it adds (one '?').
struct Filter {
    std::string_view key;
    std::string_view condition;
    bool from_query = true;  // false: the store accepts it, but no request builds it
    FilterType type = FilterType::kText;
};

struct FilterValue {
    const Filter* filter;
    std::string value;  // taken whole
};

// The non-empty first value of each filter's query key, in the resource's order.
std::vector<FilterValue> filters_from_request(std::span<const Filter> filters,
                                              const http::Request& request);

// "&key=value" for each filter, URL-encoded, to carry the filters into the paging links.
std::string link_filters(const std::vector<FilterValue>& filters);

struct PaginationDetails {
    std::int64_t TotalRows = 0;
    std::int64_t PerPage = 0;
    std::int64_t CurrentPage = 0;
    std::int64_t LastPage = 0;
    std::int64_t From = 0;
    std::int64_t To = 0;
    std::optional<std::string> NextPage;
    std::optional<std::string> PrevPage;
};

PaginationDetails CalculatePaginationDetails(std::int64_t total, std::int64_t limit,
                                             std::int64_t page, const std::string& sort,
                                             const std::string& base, const std::string& module,
                                             const std::string& filters = "");

std::string to_json(const PaginationDetails& details);

// Whole decimal integer with an optional sign ("+7" and "007" are 7).
bool parse_integer(std::string_view text, std::int64_t& out);

// As parse_integer, or a text naming the value: `"xyz" is not a whole number`,
// `"99999999999999999999" is out of range`.
Result<std::int64_t> read_integer(std::string_view text);

// A finite decimal number, nothing before or after it.
bool parse_number(std::string_view text, double& out);

}  // namespace lw::api
