/*
 * Declares rooms as a resource whose pictures and prices are gathered through the room_id those
 * rows hold. The room row has no key to them, hence api::many for both.
 */
#include "catalog/catalog.hpp"

namespace lw::catalog {

using namespace store;

namespace {

// Only this spelling filters; the column is spelled so too.
constexpr api::Filter kRoomFilters[] = {
    {.key = "search", .condition = "rooms.room_number = ?"},
    {.key = "property_id", .condition = "rooms.property_id = ?", .type = api::FilterType::kInteger},
    {.key = "avalability", .condition = "rooms.avalability = ?"},
};

}  // namespace

// The embed names "gambar" and "price" match those used for properties; here the rows are picked
// by room_id instead of property_id.
api::Handlers rooms_handlers() {
    return api::make_handlers(api::Resource<RoomTables>{
        .module = "rooms",
        .words = {"room", "rooms", "Rooms of a property, with their pictures and prices."},
        .filters = kRoomFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .empty_list = api::EmptyList::kNull,
        .embeds = {api::many<GambarTables>("gambar", &GambarTables::room_id),
                   api::many<PricingTables>("price", &PricingTables::room_id)},
    });
}

}  // namespace lw::catalog
