/*
 * Declares the price records as a filterable resource that can be read together with what they
 * price. The handlers come from api::make_handlers; here stand only the SQL conditions, the names
 * of the embedded records and the key that leads to each.
 */
#include "catalog/catalog.hpp"

namespace lw::catalog {

using namespace store;

namespace {

// `search` is accepted and ignored, so it is not declared.
constexpr api::Filter kPricingFilters[] = {
    {.key = "property_id",
     .condition = "pricing.property_id = ?",
     .type = api::FilterType::kInteger},
    {.key = "room_id", .condition = "pricing.room_id = ?", .type = api::FilterType::kInteger},
    {.key = "service_id", .condition = "pricing.service_id = ?", .type = api::FilterType::kInteger},
    {.key = "price_type", .condition = "pricing.price_type = ?"},
};

// Shared by the three embeds below, so changing it changes all of them at once.
constexpr auto kRead = api::Serves::kRead;

}  // namespace

// Each embed follows a key held in the price row itself, which is why all are api::one and not
// api::many. The three also agree on what to do when the other record is missing or its lookup
// fails.
api::Handlers pricing_handlers() {
    return api::make_handlers(api::Resource<PricingTables>{
        .module = "pricing",
        .words = {"price", "prices", "Prices of properties, rooms and room services."},
        .filters = kPricingFilters,
        .embeds = {api::one<PropertiesTables>("properties", &PricingTables::property_id,
                                              api::kNullWhenMissing, api::kNullOnFailure, kRead),
                   api::one<RoomTables>("room", &PricingTables::room_id, api::kNullWhenMissing,
                                        api::kNullOnFailure, kRead),
                   api::one<RoomServiceTables>("room_service", &PricingTables::service_id,
                                               api::kNullWhenMissing, api::kNullOnFailure, kRead)},
    });
}

}  // namespace lw::catalog
