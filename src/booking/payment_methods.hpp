#pragma once
// Payment methods: the bank accounts offered for paying, each with an uploaded picture.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

struct PaymentMethodInput {
    std::string nama;
    std::string no_rek;
    std::string nama_rek;
    std::string nama_bank;
    std::string image;
};

api::Handlers payment_method_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::PaymentMethodInput> {
    using R = booking::PaymentMethodInput;
    static constexpr std::string_view name = "payment_method";
    static constexpr Field<R> fields[] = {
        {"nama", ColumnType::kText, &R::nama},
        {"no_rek", ColumnType::kStr, &R::no_rek},
        {"nama_rek", ColumnType::kStr, &R::nama_rek},
        {"nama_bank", ColumnType::kStr, &R::nama_bank},
        {"image", ColumnType::kText, &R::image},
    };
};

}  // namespace lw::store
