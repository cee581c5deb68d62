#pragma once
// Date-times that requests send as text: an input record declares such a field as a date-time
// column held as text, and the frame reads it by the resource's rule and writes the instant.
// Instants are bound, never texts: PostgreSQL would read a text in the connection's zone.
#include <string>
#include <utility>
#include <vector>

#include "api/date_form.hpp"
#include "api/entity.hpp"
#include "store/record.hpp"
#include "store/value.hpp"
#include "util/time.hpp"

namespace lw::api {

using Assignments = std::vector<std::pair<std::string_view, store::Value>>;

// Create binds the input record and builds the row from it. Date texts are read in the form
// `accepts` names; an empty one gives `empty_date`.
struct CreateInput {
    std::optional<Instant> empty_date;
    DateForm accepts = DateForm::kRequestDate;
};

// When a refused update date is answered: before anything is read, or after the row read,
// so that a missing row still answers its own text.
enum class DateCheck { kBeforeRead, kAfterRead };

inline std::string reader_text(std::string_view, const std::string& reason) {
    return reason;
}

// How an update reads its date texts. An empty text is not written.
struct UpdateDates {
    DateForm accepts = DateForm::kRequestDate;
    // The answer to a refused text, from its column and the reader's text.
    std::string (*failure)(std::string_view column, const std::string& reason) = reader_text;
    DateCheck check = DateCheck::kBeforeRead;
};

// What the column keeps: microseconds, milliseconds on MySQL (datetime(3)). Cutting before the
// write makes the answer equal a later read.
inline Instant as_stored(Instant t, store::Dialect dialect) {
    if (dialect != store::Dialect::kMySql) return t;
    return std::chrono::floor<std::chrono::milliseconds>(t);
}

template <class Row>
void fit_times(Row& row, store::Dialect dialect) {
    for (const auto& f : store::Table<Row>::fields) {
        auto member = std::get_if<std::optional<Instant> Row::*>(&f.member);
        if (member && row.**member) row.** member = as_stored(*(row.**member), dialect);
    }
}

template <class Row>
const store::Field<Row>* field_named(std::string_view column) {
    for (const auto& f : store::Table<Row>::fields)
        if (f.column == column) return &f;
    return nullptr;
}

// One input value into the row member of the same column: copied when the kinds agree, read
// in the request date format when the input holds the row's date-time as text.
template <class In, class Out>
Status copy_value(const In& in, Out& out, const CreateInput& rule) {
    if constexpr (std::is_same_v<In, Out>) {
        out = in;
    } else if constexpr (std::is_same_v<In, std::string> &&
                         std::is_same_v<Out, std::optional<Instant>>) {
        if (in.empty()) return out = rule.empty_date, Status{};
        auto t = read_date(rule.accepts, in);
        if (!t) return Error{t.error()};
        out = *t;
    }
    return {};
}

template <class Row, class Input>
Result<Row> row_from_input(const Input& input, const CreateInput& rule) {
    Row row{};
    for (const auto& in : store::Table<Input>::fields) {
        const store::Field<Row>* out = field_named<Row>(in.column);
        if (!out) continue;
        Status copied =
            std::visit([&](auto from, auto to) { return copy_value(input.*from, row.*to, rule); },
                       in.member, out->member);
        if (!copied) return Error{copied.error()};
    }
    return row;
}

// Reads the input's date texts by the rule and empties them, so they are never written as
// text; gives the instants as column assignments, cut to what the column keeps.
template <class Input>
Result<Assignments> take_update_dates(Input& input, const UpdateDates& rule,
                                      store::Dialect dialect) {
    Assignments out;
    for (const auto& f : store::Table<Input>::fields) {
        auto text = std::get_if<std::string Input::*>(&f.member);
        if (f.type != store::ColumnType::kTime || !text || (input.**text).empty()) continue;
        auto t = read_date(rule.accepts, input.**text);
        if (!t) return Error{rule.failure(f.column, t.error())};
        out.emplace_back(f.column, store::Value{as_stored(*t, dialect)});
        (input.**text).clear();
    }
    return out;
}

// The row read, then the refusal: a missing row still answers its own text.
template <class Row>
Awaitable<Result<Row>> co_refuse_after_read(store::Transaction& tx, std::int64_t id,
                                            const std::string& refusal) {
    auto row = co_await co_get_by_id_on<Row>(tx, id);
    if (!row) co_return row;
    co_return Error{refusal};
}

}  // namespace lw::api
