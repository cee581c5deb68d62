#pragma once
// Complaints about a property or room, raised for its owner.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

api::Handlers complaint_handlers();

}  // namespace lw::booking
