/*
 * Declares complaints as a resource of the shared api layer: a table, its wording, one list filter
 * and a wrapped delete, from which api::make_handlers builds the handlers.
 */
#include "booking/complaints.hpp"

namespace lw::booking {

namespace {

// Despite its key, `search` is an integer equality on the owner id, not a text match.
constexpr api::Filter kComplaintFilters[] = {
    {.key = "search", .condition = "complaints.owner_id = ?", .type = api::FilterType::kInteger},
};

}  // namespace

api::Handlers complaint_handlers() {
    return api::make_handlers(api::Resource<store::ComplaintsTables>{
        .module = "complain",
        .words = {"complaint", "complaints", "Complaints of tenants."},
        .filters = kComplaintFilters,
        .delete_transaction = api::DeleteTransaction::kWrapped,
    });
}

}  // namespace lw::booking
