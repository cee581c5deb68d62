/*
 * Turns a list request's query into a page, a limit, a sort and filter values, and turns a row
 * total back into the paging block sent with the list. A page or limit that does not parse is
 * passed over and the default stays, so reading the query has no failure result. The filter values
 * serve twice: to select the rows and, through link_filters, as the tail of the next and previous
 * links.
 */
#include "api/paging.hpp"

#include <charconv>
#include <cmath>

#include "http/url.hpp"
#include "json/writer.hpp"

namespace lw::api {

bool parse_integer(std::string_view text, std::int64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that does not fit, so "12x" fails here although out
    // already holds 12; read out only after true.
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

Result<std::int64_t> read_integer(std::string_view text) {
    std::int64_t n = 0;
    if (parse_integer(text, n)) return n;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // The parse has already failed, so a text that is all digits after its sign can only have
    // overflowed: "-99999999999999999999" is out of range, "12x" is not a whole number.
    bool whole =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Appended, not `"\"" + std::string(...)`: g++ 12 at -O2 warns falsely on that form.
    std::string reason = "\"";
    reason.append(text).append("\" is ").append(whole ? "out of range" : "not a whole number");
    return fail(reason);
}

bool parse_number(std::string_view text, double& out) {
    // from_chars takes a '-' but not a '+'; one sign is allowed either way.
    if (text.starts_with('+') && !text.substr(1).starts_with('-') &&
        !text.substr(1).starts_with('+'))
        text.remove_prefix(1);
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan", which isfinite turns away; out is written only past
    // this test, so a refused text leaves it alone.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::optional<std::int64_t> rows_to_skip(const Pagination& paging) {
    if (paging.Limit <= 0 || paging.Page <= 1) return 0;
    std::int64_t skip = 0;
    // Page is at least 2 here, so the subtraction cannot wrap; page 3 with limit 25 skips 50.
    if (__builtin_mul_overflow(paging.Page - 1, paging.Limit, &skip)) return std::nullopt;
    return skip;
}

Pagination GeneratePaginationFromRequest(const http::Request& request) {
    Pagination p;
    const auto& query = request.query();
    std::int64_t n = 0;
    if (auto page = query.last("page"); page && !page->empty() && parse_integer(*page, n) && n > 0)
        p.Page = n;
    if (auto limit = query.last("limit"); limit && !limit->empty() && parse_integer(*limit, n)) {
        p.Limit = n == 0 ? 10 : n;  // a zero limit would leave the page count undefined
    }
    if (auto sort = query.last("sort"); sort && !sort->empty()) {
        std::string s(*sort);
        auto colon = s.find(':');
        // Only a lone colon is replaced: "name:desc" becomes "name desc", while "a:b:c" stays as
        // sent.
        if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos)
            s[colon] = ' ';
        p.Sort = s;
    }
    return p;
}

std::vector<FilterValue> filters_from_request(std::span<const Filter> filters,
                                              const http::Request& request) {
    std::vector<FilterValue> out;
    for (const auto& f : filters) {
        if (!f.from_query) continue;
        auto value = request.query().first(f.key);
        // Keeps a pointer to the filter, so the declared filters must outlive the returned values.
        if (value && !value->empty()) out.push_back({&f, std::string(*value)});
    }
    return out;
}

std::string link_filters(const std::vector<FilterValue>& filters) {
    std::string out;
    for (const auto& f : filters) {
        out += '&';
        out += http::query_escape(f.filter->key);
        out += '=';
        out += http::query_escape(f.value);
    }
    return out;
}

PaginationDetails CalculatePaginationDetails(std::int64_t total, std::int64_t limit,
                                             std::int64_t page, const std::string& /*sort*/,
                                             const std::string& base, const std::string& module,
                                             const std::string& filters) {
    PaginationDetails d;
    if (limit == 0) return d;
    // Rounds up without adding to total, which could overflow: 25 rows at 10 a page give 3 pages,
    // 20 give 2.
    std::int64_t last_page = total / limit + (total % limit != 0 ? 1 : 0);
    if (page <= 0) return d;
    // Past the last page, or with no rows at all, only LastPage is set; the other fields stay zero
    // and there are no links.
    if (last_page < page) {
        d.LastPage = last_page;
        return d;
    }
    d.TotalRows = total;
    d.PerPage = limit;
    d.CurrentPage = page;
    d.LastPage = last_page;
    // page <= last_page keeps limit × (page - 1) within total; limit × page may still not fit.
    d.From = limit * (page - 1) + 1;
    std::int64_t page_end = 0;
    // With 25 rows, limit 10 and page 3, From is 21 and To is 25 rather than 30.
    d.To = __builtin_mul_overflow(limit, page, &page_end) ? total : std::min(total, page_end);
    auto link = [&](std::int64_t target) {
        return base + "/" + module + "?page=" + std::to_string(target) +
               "&limit=" + std::to_string(limit) + filters;
    };
    if (page < last_page) d.NextPage = link(page + 1);
    if (page > 1) d.PrevPage = link(page - 1);
    return d;
}

std::string to_json(const PaginationDetails& d) {
    json::Writer w;
    w.begin_object();
    w.key("total_data").number(d.TotalRows);
    w.key("per_page").number(d.PerPage);
    w.key("current_page").number(d.CurrentPage);
    w.key("last_page").number(d.LastPage);
    w.key("from").number(d.From);
    w.key("to").number(d.To);
    w.key("next_page_url");
    d.NextPage ? w.string(*d.NextPage) : w.null();
    w.key("prev_page_url");
    d.PrevPage ? w.string(*d.PrevPage) : w.null();
    w.end_object();
    return w.take();
}

}  // namespace lw::api
