#pragma once
// Extra services booked for a room within an order.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

struct RoomServiceInput {
    std::int64_t order_id = 0;
    std::int64_t room_id = 0;
    std::string service_type;
    std::int64_t quantity = 0;
    std::int64_t price = 0;
    std::int64_t total_price = 0;  // as sent, never computed
    std::string status;
};

api::Handlers room_service_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::RoomServiceInput> {
    using R = booking::RoomServiceInput;
    static constexpr std::string_view name = "room_services";
    static constexpr Field<R> fields[] = {
        {"order_id", ColumnType::kInt, &R::order_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"service_type", ColumnType::kStr, &R::service_type},
        {"quantity", ColumnType::kInt, &R::quantity},
        {"price", ColumnType::kInt, &R::price},
        {"total_price", ColumnType::kInt, &R::total_price},
        {"status", ColumnType::kStr, &R::status},
    };
};

}  // namespace lw::store
