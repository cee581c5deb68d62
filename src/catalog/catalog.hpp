#pragma once
// The property catalogue: properties, rooms, pricing and images. The records clients may
// change on update, and the handlers of the four resources.
#include "api/resource.hpp"
#include "store/tables.hpp"

namespace lw::catalog {

struct PropertiesInput {
    std::int64_t owner_id = 0;
    std::string title;
    std::string address;
    std::string amenities;
    std::string availability;
    std::string rental_type;
    std::string lattitude;
    std::string longitude;
};

struct RoomInput {
    std::int64_t property_id = 0;
    std::string room_number;
    std::string description;
    std::string avalability;
};

struct PricingInput {
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    std::int64_t service_id = 0;
    std::string price_type;
    double price_value = 0;
};

struct GambarInput {
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    std::string path;
};

api::Handlers properties_handlers();
api::Handlers rooms_handlers();
api::Handlers pricing_handlers();
api::Handlers gambar_handlers();

}  // namespace lw::catalog

namespace lw::store {

template <>
struct Table<catalog::PropertiesInput> {
    using R = catalog::PropertiesInput;
    static constexpr std::string_view name = "properties";
    static constexpr Field<R> fields[] = {
        {"owner_id", ColumnType::kInt, &R::owner_id},
        {"title", ColumnType::kStr, &R::title},
        {"address", ColumnType::kStr, &R::address},
        {"amenities", ColumnType::kStr, &R::amenities},
        {"availability", ColumnType::kStr, &R::availability},
        {"rental_type", ColumnType::kStr, &R::rental_type},
        {"lattitude", ColumnType::kStr, &R::lattitude},
        {"longitude", ColumnType::kStr, &R::longitude},
    };
};

template <>
struct Table<catalog::RoomInput> {
    using R = catalog::RoomInput;
    static constexpr std::string_view name = "rooms";
    static constexpr Field<R> fields[] = {
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_number", ColumnType::kStr, &R::room_number},
        {"description", ColumnType::kStr, &R::description},
        {"avalability", ColumnType::kStr, &R::avalability},
    };
};

template <>
struct Table<catalog::PricingInput> {
    using R = catalog::PricingInput;
    static constexpr std::string_view name = "pricing";
    static constexpr Field<R> fields[] = {
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"service_id", ColumnType::kInt, &R::service_id},
        {"price_type", ColumnType::kStr, &R::price_type},
        {"price_value", ColumnType::kNum, &R::price_value},
    };
};

template <>
struct Table<catalog::GambarInput> {
    using R = catalog::GambarInput;
    static constexpr std::string_view name = "gambars";
    static constexpr Field<R> fields[] = {
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"path", ColumnType::kStr, &R::path},
    };
};

}  // namespace lw::store
