#include "booking/payment_methods.hpp"

namespace lw::booking {

using namespace store;

namespace {

// Both compare as the database does; the count carries the same conditions as the page.
constexpr api::Filter kPaymentMethodFilters[] = {
    {.key = "search", .condition = "payment_method.nama = ?"},
    {.key = "nama_bank", .condition = "payment_method.nama_bank = ?"},
};

std::string picture_folder(const PaymentMethodTables&) {
    return "/pmet";
}

// Required: the returned address replaces the body's `image`, even when it is empty.
constexpr api::UploadStep<PaymentMethodTables> kPicture{"gambar", picture_folder,
                                                        &PaymentMethodTables::image};

}  // namespace

api::Handlers payment_method_handlers() {
    return api::make_handlers(api::Resource<PaymentMethodTables>{
        .module = "payment_method",
        .words = {"payment method", "payment methods",
                  "Bank accounts offered for paying, each with a picture."},
        .filters = kPaymentMethodFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .read_id_text = api::IdText::kParserText,
        .create_upload = kPicture,
        .file_upload = kPicture,
    });
}

}  // namespace lw::booking
