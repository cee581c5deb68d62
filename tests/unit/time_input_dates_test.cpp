// Date texts of input records: a create builds the row's instants from them, an update turns
// them into instant assignments and never writes the text; instants are cut to the column.
#include <gtest/gtest.h>

#include "api/dates.hpp"
#include "booking/payments.hpp"

using namespace lw;
using namespace std::chrono;
using booking::PaymentInput;
using store::Dialect;
using store::PaymentTables;

namespace {

const Instant kNineFive = sys_days{year{2024} / 6 / 10} + hours{9} + minutes{5};

}  // namespace

TEST(InputDates, CreateBuildsTheRowFromTheInput) {
    PaymentInput input{.order_id = 7,
                       .payment_method = "bank",
                       .amount = 5,
                       .payment_date = "2024-06-10 9:05:00",
                       .status = "new",
                       .proof_of_payment = "x"};
    auto row = api::row_from_input<PaymentTables>(input, api::CreateInput{});
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->order_id, 7);
    EXPECT_EQ(row->payment_method, "bank");
    EXPECT_EQ(row->amount, 5);
    EXPECT_EQ(row->payment_date, kNineFive);
    EXPECT_EQ(row->status, "new");
    EXPECT_EQ(row->proof_of_payment, "x");
    EXPECT_FALSE(row->created_at);

    // An empty text gives the resource's value; a refused one the reader's text.
    input.payment_date.clear();
    for (std::optional<Instant> empty : {std::optional<Instant>{}, std::optional(kZeroTime)}) {
        auto dated = api::row_from_input<PaymentTables>(input, api::CreateInput{empty});
        ASSERT_TRUE(dated);
        EXPECT_EQ(dated->payment_date, empty);
    }
    input.payment_date = "2024-06-10T09:05:00";
    auto refused = api::row_from_input<PaymentTables>(input, api::CreateInput{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), parse_request_date(input.payment_date).error());
}

TEST(InputDates, UpdateTakesTheTextsAsInstants) {
    PaymentInput input;
    input.payment_date = "2024-06-10 09:05:00.1234567";
    input.status = "paid";
    auto taken = api::take_update_dates(input, api::UpdateDates{}, Dialect::kPostgres);
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ((*taken)[0].first, "payment_date");
    EXPECT_EQ(std::get<Instant>((*taken)[0].second), kNineFive + microseconds{123456});
    EXPECT_EQ(input.payment_date, "");  // never written as text
    EXPECT_EQ(input.status, "paid");

    input.payment_date = "2024-06-10 09:05:00.1234567";
    taken = api::take_update_dates(input, api::UpdateDates{}, Dialect::kMySql);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<Instant>((*taken)[0].second), kNineFive + milliseconds{123});

    // Empty texts are not written.
    EXPECT_TRUE(api::take_update_dates(input, api::UpdateDates{}, Dialect::kSqlite)->empty());

    // The rule chooses the reader and the failure text.
    auto prefixed = [](std::string_view column, const std::string& reason) {
        return std::string(column) + ": " + reason;
    };
    input.payment_date = "2024-06-10T16:05:00+07:00";
    EXPECT_EQ(api::take_update_dates(input, api::UpdateDates{.failure = prefixed}, Dialect::kSqlite)
                  .error(),
              "payment_date: " + parse_request_date(input.payment_date).error());
    auto zoned = api::take_update_dates(
        input, api::UpdateDates{.accepts = api::DateForm::kRequestDateOrRfc3339}, Dialect::kSqlite);
    ASSERT_TRUE(zoned);
    EXPECT_EQ(std::get<Instant>((*zoned)[0].second), kNineFive);
}

TEST(InputDates, RowTimesAreCutToWhatTheColumnKeeps) {
    const Instant fine = kNineFive + microseconds{123456};
    for (auto [dialect, kept] : {std::pair{Dialect::kPostgres, fine},
                                 {Dialect::kSqlite, fine},
                                 {Dialect::kMySql, kNineFive + milliseconds{123}}}) {
        PaymentTables row;
        row.payment_date = fine;
        row.created_at = fine;
        api::fit_times(row, dialect);
        EXPECT_EQ(row.payment_date, kept);
        EXPECT_EQ(row.created_at, kept);
        EXPECT_FALSE(row.updated_at);
    }
    // Before 1970 the cut still goes toward the earlier millisecond, as MySQL cuts the fraction.
    const Instant early = sys_days{year{1943} / 6 / 1} + microseconds{999};
    EXPECT_EQ(api::as_stored(early, Dialect::kMySql), sys_days{year{1943} / 6 / 1});
}
