/*
 * Describes the picture records to api::make_handlers, which builds their handlers from one
 * declaration. Create and update share a single upload step, so both take their folder from
 * image_folder and name GambarTables::path as the field for the result.
 */
#include "catalog/catalog.hpp"

namespace lw::catalog {

using namespace store;

namespace {

// Despite its general name, `search` compares property_id with a whole number; it does not look
// through any text.
constexpr api::Filter kImageFilters[] = {
    {.key = "search", .condition = "gambars.property_id = ?", .type = api::FilterType::kInteger},
};

// The folder comes from the request body, never from the stored row.
std::string image_folder(const GambarTables& record) {
    // Property 7 and room 3 give "/images/7/3".
    return "/images/" + std::to_string(record.property_id) + "/" + std::to_string(record.room_id);
}

const api::UploadStep<GambarTables> kPicture{"gambar", image_folder, &GambarTables::path};

}  // namespace

api::Handlers gambar_handlers() {
    return api::make_handlers(api::Resource<GambarTables>{
        .module = "gambars",
        .words = {"picture", "pictures",
                  "Pictures of properties and rooms, uploaded as image files."},
        .filters = kImageFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .read_missing = api::msg::kReadFailed,
        .create_upload = kPicture,
        .update_upload = kPicture,
    });
}

}  // namespace lw::catalog
