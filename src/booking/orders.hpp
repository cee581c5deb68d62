#pragma once
// Orders: a room of a property booked for a period by a user for a tenant. The list row
// (`OrdersWithDetails`) is the order with the names of its user, property, room and tenant;
// the detail (`OrderView`) embeds those four records.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

// What a client may change; the dates are texts in the request date format.
struct OrdersInput {
    std::string user_nama;
    std::string user_email;
    std::int64_t user_id = 0;
    std::int64_t property_id = 0;
    std::int64_t tenant_id = 0;
    std::int64_t room_id = 0;
    double hrg_value = 0;
    std::string hrg_type;
    std::string start_date;
    std::string end_date;
    std::string status;
};

// The list's four names and the detail's four records.
std::vector<api::Embed<store::OrdersTables>> order_embeds();

api::Handlers orders_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::OrdersInput> {
    using R = booking::OrdersInput;
    static constexpr std::string_view name = "orders";
    static constexpr Field<R> fields[] = {
        {"user_nama", ColumnType::kStr, &R::user_nama},
        {"user_email", ColumnType::kStr, &R::user_email},
        {"user_id", ColumnType::kInt, &R::user_id},
        {"property_id", ColumnType::kInt, &R::property_id},
        {"tenant_id", ColumnType::kInt, &R::tenant_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"hrg_value", ColumnType::kNum, &R::hrg_value},
        {"hrg_type", ColumnType::kStr, &R::hrg_type},
        {"start_date", ColumnType::kTime, &R::start_date},
        {"end_date", ColumnType::kTime, &R::end_date},
        {"status", ColumnType::kStr, &R::status},
    };
};

}  // namespace lw::store
