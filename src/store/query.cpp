/*
 * Builds SQL text with ? marks and, beside it, the values to bind in the same order. Conditions
 * gathered by where() are shared by the select, count, update and delete builders, which leave the
 * query unchanged. Table, column, join and order texts are pasted in as they stand, so only the
 * values travel as parameters.
 */
#include "store/query.hpp"

namespace lw::store {

// `values` must match the ? marks in `condition`, in order, since binding goes by position across
// all conditions.
Query& Query::where(std::string condition, std::vector<Value> values) {
    conditions_.push_back(std::move(condition));
    for (auto& v : values) values_.push_back(std::move(v));
    return *this;
}

// The parentheses keep an OR inside its own condition: "a = ? OR b = ?" and "c = ?" give " WHERE
// (a = ? OR b = ?) AND (c = ?)". Without conditions the text is empty, so an update or delete
// covers the whole table.
std::string Query::where_clause() const {
    std::string out;
    for (std::size_t i = 0; i < conditions_.size(); ++i) {
        out += i == 0 ? " WHERE " : " AND ";
        out += "(" + conditions_[i] + ")";
    }
    return out;
}

Sql Query::select_sql(Dialect dialect) const {
    Sql sql{"SELECT " + columns_ + " FROM " + table_, values_};
    for (const auto& j : joins_) sql.text += " " + j;
    sql.text += where_clause();
    if (!order_.empty()) {
        sql.text += " ORDER BY " + order_;
        sql.params.insert(sql.params.end(), order_values_.begin(), order_values_.end());
    }
    // A limit of 0 is a real limit that gives no rows; a negative one means none.
    bool has_limit = limit_ >= 0, has_offset = offset_ > 0;
    if (has_limit) {
        sql.text += " LIMIT ?";
        sql.params.emplace_back(limit_);
    } else if (has_offset && dialect == Dialect::kMySql) {
        sql.text += " LIMIT 18446744073709551615";  // MySQL has no OFFSET without LIMIT
    } else if (has_offset && dialect == Dialect::kSqlite) {
        // SQLite also needs a LIMIT before OFFSET, and a negative one means no bound.
        sql.text += " LIMIT -1";
    }
    if (has_offset) {
        sql.text += " OFFSET ?";
        sql.params.emplace_back(offset_);
    }
    return sql;
}

// Order, limit and offset are left out, so the count covers all matching rows, not one page.
Sql Query::count_sql() const {
    Sql sql{"SELECT count(*) FROM " + table_, values_};
    for (const auto& j : joins_) sql.text += " " + j;
    sql.text += where_clause();
    return sql;
}

Sql Query::delete_sql() const {
    return {"DELETE FROM " + table_ + where_clause(), values_};
}

// Needs at least one assignment. SET values are bound before the WHERE values because their marks
// come first in the text.
Sql Query::update_sql(const std::vector<std::pair<std::string_view, Value>>& assignments) const {
    Sql sql{"UPDATE " + table_ + " SET ", {}};
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (i) sql.text += ", ";
        sql.text += std::string(assignments[i].first) + " = ?";
        sql.params.push_back(assignments[i].second);
    }
    sql.text += where_clause();
    sql.params.insert(sql.params.end(), values_.begin(), values_.end());
    return sql;
}

Sql insert_sql(Dialect dialect, std::string_view table,
               const std::vector<std::pair<std::string_view, Value>>& columns,
               std::string_view returning) {
    Sql sql{"INSERT INTO " + std::string(table), {}};
    if (columns.empty()) {
        sql.text += dialect == Dialect::kMySql ? " () VALUES ()" : " DEFAULT VALUES";
    } else {
        std::string names, marks;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i) names += ", ", marks += ", ";
            names += columns[i].first;
            marks += "?";
            sql.params.push_back(columns[i].second);
        }
        sql.text += " (" + names + ") VALUES (" + marks + ")";
    }
    // MySQL has no RETURNING clause, so `returning` is ignored there.
    if (dialect != Dialect::kMySql && !returning.empty())
        sql.text += " RETURNING " + std::string(returning);
    return sql;
}

}  // namespace lw::store
