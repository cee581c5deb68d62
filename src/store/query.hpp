#pragma once
// A small statement builder: only what the resources use. Identifiers come from our own
// record descriptions; every value is a bound parameter.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace lw::store {

class Query {
  public:
    explicit Query(std::string_view table) : table_(table) {}

    Query& select(std::string columns) {
        columns_ = std::move(columns);
        return *this;
    }
    Query& join(std::string clause) {
        joins_.push_back(std::move(clause));
        return *this;
    }
    // A condition with '?' for each value; conditions are joined with AND.
    Query& where(std::string condition, std::vector<Value> values = {});
    // An order with '?' for each value, bound after the conditions' values.
    Query& order(std::string clause, std::vector<Value> values = {}) {
        order_ = std::move(clause);
        order_values_ = std::move(values);
        return *this;
    }
    // Negative: no limit. Zero: no rows.
    Query& limit(std::int64_t n) {
        limit_ = n;
        return *this;
    }
    // Zero or less: no skipping.
    Query& offset(std::int64_t n) {
        offset_ = n;
        return *this;
    }

    Sql select_sql(Dialect dialect) const;
    Sql count_sql() const;
    Sql delete_sql() const;
    Sql update_sql(const std::vector<std::pair<std::string_view, Value>>& assignments) const;

    const std::string& table() const { return table_; }

  private:
    std::string where_clause() const;
    std::string table_;
    std::string columns_ = "*";
    std::vector<std::string> joins_;
    std::vector<std::string> conditions_;
    std::vector<Value> values_;
    std::string order_;
    std::vector<Value> order_values_;
    std::int64_t limit_ = -1;
    std::int64_t offset_ = 0;
};

// "INSERT INTO t (a, b) VALUES (?, ?)" plus "RETURNING ..." where the dialect has it.
Sql insert_sql(Dialect dialect, std::string_view table,
               const std::vector<std::pair<std::string_view, Value>>& columns,
               std::string_view returning);

}  // namespace lw::store
