/*
 * Turns link ids into SELECT statements: the ids are cleaned, cut into batches, and each batch
 * becomes an IN condition on its own copy of the query, so conditions never pile up from one batch
 * to the next.
 */
#include "api/embed.hpp"

namespace lw::api {

std::vector<std::vector<std::int64_t>> id_batches(std::vector<std::int64_t> ids) {
    std::erase_if(ids, [](std::int64_t id) { return id <= 0; });  // never a stored id
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::vector<std::int64_t>> batches;
    for (std::size_t start = 0; start < ids.size(); start += kMaxBatchIds) {
        std::size_t end = std::min(ids.size(), start + kMaxBatchIds);
        std::vector<std::int64_t> batch(ids.begin() + std::ptrdiff_t(start),
                                        ids.begin() + std::ptrdiff_t(end));
        // Five ids give a padded size of 8, so the last id appears four times; repeats inside IN
        // match no extra rows. The loop condition keeps the batch non-empty, so back() is valid.
        std::size_t padded = 1;
        while (padded < batch.size()) padded *= 2;
        batch.resize(padded, batch.back());
        batches.push_back(std::move(batch));
    }
    return batches;
}

store::Sql in_list_sql(store::Query query, std::string_view column,
                       const std::vector<std::int64_t>& ids, store::Dialect dialect) {
    std::string marks;
    std::vector<store::Value> values;
    values.reserve(ids.size());
    for (auto id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        values.emplace_back(id);
    }
    query.where(std::string(column) + " IN (" + marks + ")", std::move(values));
    return query.select_sql(dialect);
}

std::vector<store::Sql> batch_statements(const store::Query& query, std::string_view column,
                                         std::vector<std::int64_t> ids, store::Dialect dialect) {
    std::vector<store::Sql> statements;
    // With no positive id there is no batch, so the result is empty and no "IN ()" is written.
    for (const auto& batch : id_batches(std::move(ids)))
        statements.push_back(in_list_sql(query, column, batch, dialect));
    return statements;
}

}  // namespace lw::api
