#pragma once
// The property catalogue: properties, rooms, pricing and images. The records clients may
// change on update, and the handlers of the four resources.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::catalog {

api::Handlers properties_handlers();
api::Handlers rooms_handlers();
api::Handlers pricing_handlers();
api::Handlers gambar_handlers();

}  // namespace lw::catalog
