/*
 * Declares rental properties as a resource and joins three other tables to them. The owner is
 * reached through a key in the property row, while pictures and prices are found by the
 * property_id they carry.
 */
#include "catalog/catalog.hpp"

namespace lw::catalog {

using namespace store;

namespace {

// The conditions test equality with a bound value, so `search` needs the whole title: a part of it
// matches nothing.
constexpr api::Filter kPropertyFilters[] = {
    {.key = "search", .condition = "properties.title = ?"},
    {.key = "owner_id", .condition = "properties.owner_id = ?", .type = api::FilterType::kInteger},
    {.key = "availability", .condition = "properties.availability = ?"},
    {.key = "rental_type", .condition = "properties.rental_type = ?"},
};

}  // namespace

// The owner's embed has stricter settings than the two lists: a missing user gives kZeroRecord and
// a failed lookup kFailRequest.
api::Handlers properties_handlers() {
    return api::make_handlers(api::Resource<PropertiesTables>{
        .module = "prop",
        .words = {"property", "properties",
                  "Rental properties with their owner, pictures and prices."},
        .filters = kPropertyFilters,
        .create_binding_error = api::BindingError::kInvalidFormat,
        .update_binding_error = api::BindingError::kInvalidFormat,
        .empty_list = api::EmptyList::kNull,
        .embeds = {api::one<UserTables>("user", &PropertiesTables::owner_id, api::kZeroRecord,
                                        api::kFailRequest),
                   api::many<GambarTables>("gambar", &GambarTables::property_id),
                   api::many<PricingTables>("price", &PricingTables::property_id)},
    });
}

}  // namespace lw::catalog
