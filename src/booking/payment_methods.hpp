#pragma once
// Payment methods: the bank accounts offered for paying, each with an uploaded picture.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

api::Handlers payment_method_handlers();

}  // namespace lw::booking
