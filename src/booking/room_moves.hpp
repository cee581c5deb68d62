#pragma once
// Room moves: the tenant of an order moves from one room to another.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

// What an update may change; the date is a text, the create binds the table record.
struct RoomMoveInput {
    std::int64_t order_id = 0;
    std::int64_t old_room_id = 0;
    std::int64_t new_room_id = 0;
    std::string move_date;
    std::string reason;
    std::string status;
};

api::Handlers room_move_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::RoomMoveInput> {
    using R = booking::RoomMoveInput;
    static constexpr std::string_view name = "room_moves";
    static constexpr Field<R> fields[] = {
        {"order_id", ColumnType::kInt, &R::order_id},
        {"old_room_id", ColumnType::kInt, &R::old_room_id},
        {"new_room_id", ColumnType::kInt, &R::new_room_id},
        {"move_date", ColumnType::kTime, &R::move_date},
        {"reason", ColumnType::kStr, &R::reason},
        {"status", ColumnType::kStr, &R::status},
    };
};

}  // namespace lw::store
