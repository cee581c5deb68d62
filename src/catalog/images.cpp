#include "catalog/catalog.hpp"

namespace lw::catalog {

using namespace store;

namespace {

constexpr api::Filter kFilters[] = {
    {.key = "search", .condition = "gambars.property_id = ?", .type = api::FilterType::kInteger},
};

// The folder comes from the request body, never from the stored row.
template <class Record>
std::string image_folder(const Record& record) {
    return "/images/" + std::to_string(record.property_id) + "/" + std::to_string(record.room_id);
}

}  // namespace

api::Handlers gambar_handlers() {
    return api::make_handlers(api::Resource<GambarTables, GambarInput>{
        .module = "gambars",
        .filters = kFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .read_missing = api::msg::kReadFailed,
        .create_upload = api::UploadStep<GambarTables>{"gambar", image_folder<GambarTables>,
                                                       &GambarTables::path},
        .update_upload =
            api::UploadStep<GambarInput>{"gambar", image_folder<GambarInput>, &GambarInput::path},
    });
}

}  // namespace lw::catalog
