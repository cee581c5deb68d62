#pragma once
// Percent-encoding and query strings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::http {

// Ordered name/value pairs, as they appeared.
class Values {
  public:
    void add(std::string name, std::string value) {
        pairs_.emplace_back(std::move(name), std::move(value));
    }
    // First value of `name`, if present.
    std::optional<std::string_view> first(std::string_view name) const;
    // Last value of `name`, if present.
    std::optional<std::string_view> last(std::string_view name) const;
    // First value, or the empty text.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const { return first(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    void append(const Values& other);

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes %XX escapes (and '+' as a space when `plus_is_space`); nullopt on a bad escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Escapes for use as a query value: unreserved characters stay, a space becomes '+'.
std::string query_escape(std::string_view text);

// Parses "a=1&b=2"; pairs with a bad escape or a ';' are skipped.
Values parse_query(std::string_view query);

}  // namespace lw::http
