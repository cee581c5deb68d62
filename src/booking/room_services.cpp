/*
 * Declares room services as a resource of the shared api layer, with one list filter and a wrapped
 * delete; api::make_handlers turns that description into the handlers.
 */
#include "booking/room_services.hpp"

namespace lw::booking {

namespace {

// `search` takes an order id and compares it as an integer.
constexpr api::Filter kRoomServiceFilters[] = {
    {.key = "search", .condition = "room_services.order_id = ?", .type = api::FilterType::kInteger},
};

}  // namespace

api::Handlers room_service_handlers() {
    return api::make_handlers(api::Resource<store::RoomServiceTables>{
        .module = "room_services",
        .words = {"room service", "room services", "Services a tenant asks for in a room."},
        .filters = kRoomServiceFilters,
        .delete_transaction = api::DeleteTransaction::kWrapped,
    });
}

}  // namespace lw::booking
