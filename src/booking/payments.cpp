/*
 * Declares payments as a resource of the shared api layer, where one upload step, kProof, serves
 * two routes: a relaxed copy for create and the original for the file route.
 */
#include "booking/payments.hpp"

namespace lw::booking {

using store::PaymentTables;

namespace {

constexpr api::Filter kPaymentFilters[] = {
    {.key = "search", .condition = "payments.order_id = ?", .type = api::FilterType::kInteger},
};

// The record is ignored: proofs of all payments share one folder.
std::string proof_folder(const PaymentTables&) {
    return "/proof_of_payment";
}

constexpr api::UploadStep<PaymentTables> kProof{
    .file_part = "proofpy", .folder = proof_folder, .address = &PaymentTables::proof_of_payment};

}  // namespace

api::Handlers payment_handlers() {
    // A create may come without a proof, even as JSON; the file route requires one.
    auto optional_proof = kProof;
    // Changes the copy alone; kProof is constexpr and goes unchanged to file_upload below.
    optional_proof.required = false;
    optional_proof.other_bodies_have_no_file = true;
    // On create, kZeroTime stands in for an empty payment_date; update_dates keeps its defaults.
    return api::make_handlers(api::Resource<PaymentTables, PaymentInput>{
        .module = "payments",
        .words = {"payment", "payments", "Payments made against orders, with a proof of payment."},
        .filters = kPaymentFilters,
        .delete_answer = api::DeleteAnswer::kNull,
        .create_upload = optional_proof,
        .file_upload = kProof,
        .create_input = api::CreateInput{.empty_date = kZeroTime},
        .update_dates = api::UpdateDates{},
    });
}

}  // namespace lw::booking
