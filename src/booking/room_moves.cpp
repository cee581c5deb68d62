/*
 * Declares room moves as a resource of the shared api layer, with RoomMoveInput for updates and a
 * single fixed message for a refused date.
 */
#include "booking/room_moves.hpp"

namespace lw::booking {

namespace {

constexpr api::Filter kRoomMoveFilters[] = {
    {.key = "search", .condition = "room_moves.order_id = ?", .type = api::FilterType::kInteger},
};

// Any refused date is the update's own failure.
std::string update_failed(std::string_view, const std::string&) {
    return std::string(api::msg::kUpdateFailed);
}

}  // namespace

api::Handlers room_move_handlers() {
    // kAfterRead places the date check behind the read of the record, so an unknown id combined
    // with a bad date fails on the id first.
    return api::make_handlers(api::Resource<store::RoomMoveTables, RoomMoveInput>{
        .module = "room_moves",
        .words = {"room move", "room moves", "Moves of a tenant from one room to another."},
        .filters = kRoomMoveFilters,
        .update_dates = api::UpdateDates{.accepts = api::DateForm::kRequestDateOrRfc3339,
                                         .failure = update_failed,
                                         .check = api::DateCheck::kAfterRead},
    });
}

}  // namespace lw::booking
