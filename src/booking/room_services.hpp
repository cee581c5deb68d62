#pragma once
// Extra services booked for a room within an order.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

api::Handlers room_service_handlers();

}  // namespace lw::booking
