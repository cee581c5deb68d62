/*
 * Ties the orders table to the shared api layer. OrdersInput brings the client's fields in, with
 * both dates as text, and order_embeds adds the related users, property and room on the way out. A
 * date that an update cannot accept goes through date_refused to become the client's message.
 */
#include "booking/orders.hpp"

namespace lw::booking {

using namespace store;

namespace {

// `status` sets no type and so keeps the default of api::Filter, while the ids and hrg_value name
// theirs. Each condition holds one placeholder for its query value.
constexpr api::Filter kOrderFilters[] = {
    {.key = "user_id", .condition = "orders.user_id = ?", .type = api::FilterType::kInteger},
    {.key = "property_id",
     .condition = "orders.property_id = ?",
     .type = api::FilterType::kInteger},
    {.key = "tenant_id", .condition = "orders.tenant_id = ?", .type = api::FilterType::kInteger},
    {.key = "room_id", .condition = "orders.room_id = ?", .type = api::FilterType::kInteger},
    {.key = "status", .condition = "orders.status = ?"},
    {.key = "hrg_value", .condition = "orders.hrg_value = ?", .type = api::FilterType::kNumber},
};

using R = OrdersTables;
constexpr auto kRead = api::Serves::kRead;

// A refused update date names its field.
std::string date_refused(std::string_view column, const std::string& reason) {
    // Any column but start_date gets the End_Date wording, so a third date in OrdersInput would
    // need its own case here.
    return (column == "start_date" ? "Invalid Start_Date format: " : "Invalid End_Date format: ") +
           reason;
}

}  // namespace

// User and tenant both come from UserTables and differ by key: an order with user_id 7 and
// tenant_id 9 takes user_nama from user 7 and tenant_nama from user 9. The four records marked
// kRead pass kFailRequest as well, which keeps a failed lookup apart from a missing row.
std::vector<api::Embed<OrdersTables>> order_embeds() {
    // OrdersWithDetails: the order's own `user_nama` stands in when no user has a name.
    return {
        api::name_of<UserTables>("user_nama", &R::user_id, &UserTables::nama, &R::user_nama),
        api::name_of<PropertiesTables>("property_title", &R::property_id, &PropertiesTables::title),
        api::name_of<RoomTables>("room_number", &R::room_id, &RoomTables::room_number),
        api::name_of<UserTables>("tenant_nama", &R::tenant_id, &UserTables::nama),
        // OrderView: a missing user or tenant is the empty record; a missing
        // property or room fails the read.
        api::one<UserTables>("user", &R::user_id, api::kZeroRecord, api::kFailRequest, kRead),
        api::one<PropertiesTables>("property", &R::property_id, api::kFailWhenMissing,
                                   api::kFailRequest, kRead),
        api::one<RoomTables>("room", &R::room_id, api::kFailWhenMissing, api::kFailRequest, kRead),
        api::one<UserTables>("tenant", &R::tenant_id, api::kZeroRecord, api::kFailRequest, kRead)};
}

api::Handlers orders_handlers() {
    // Designated initializers must follow the order in which api::Resource declares its members,
    // so a new one cannot go just anywhere.
    return api::make_handlers(api::Resource<OrdersTables, OrdersInput>{
        .module = "orders",
        .words = {"order", "orders",
                  "Bookings of a room by a tenant, from a start to an end date."},
        .filters = kOrderFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .list_embed_failure = api::ListEmbedFailure::kListFailure,
        .embeds = order_embeds(),
        .create_input = api::CreateInput{},
        .update_dates = api::UpdateDates{.failure = date_refused},
    });
}

}  // namespace lw::booking
