#pragma once
// Complaints about a property or room, raised for its owner.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::booking {

struct ComplaintsInput {
    std::int64_t owner_id = 0;
    std::int64_t user_id = 0;
    std::int64_t tenant_id = 0;
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    std::string description;
    std::string status;
};

api::Handlers complaint_handlers();

}  // namespace lw::booking

namespace lw::store {

template <>
struct Table<booking::ComplaintsInput> {
    using R = booking::ComplaintsInput;
    static constexpr std::string_view name = "complaints";
    static constexpr Field<R> fields[] = {
        {"owner_id", ColumnType::kInt, &R::owner_id},
        {"user_id", ColumnType::kInt, &R::user_id},
        {"tenant_id", ColumnType::kInt, &R::tenant_id},
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"description", ColumnType::kStr, &R::description},
        {"status", ColumnType::kStr, &R::status},
    };
};

}  // namespace lw::store
