#pragma once
// Payments made against an order, with an optional picture of the proof.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

// What a client sends on create and update; the date is a text in the request date format.
struct PaymentInput {
    std::int64_t order_id = 0;
    std::string payment_method;
    std::int64_t amount = 0;
    std::string payment_date;
    std::string status;
    std::string proof_of_payment;
};

api::Handlers payment_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::PaymentInput> {
    using R = booking::PaymentInput;
    static constexpr std::string_view name = "payments";
    static constexpr Field<R> fields[] = {
        {"order_id", ColumnType::kInt, &R::order_id},
        {"payment_method", ColumnType::kStr, &R::payment_method},
        {"amount", ColumnType::kInt, &R::amount},
        {"payment_date", ColumnType::kTime, &R::payment_date},
        {"status", ColumnType::kStr, &R::status},
        {"proof_of_payment", ColumnType::kText, &R::proof_of_payment},
    };
};

}  // namespace lw::store
