#pragma once
// Binding that keeps a multipart form for its files, and the step that stores one of them
// through the upload service and writes its address into the bound record.
#include <optional>
#include <string>

#include "api/binding.hpp"
#include "storage/upload.hpp"

namespace lw::api {

template <class Record>
struct UploadStep {
    std::string_view file_part;              // form name of the file
    std::string (*folder)(const Record&);    // from the bound record, e.g. "/images/3/7"
    std::string Record::*address = nullptr;  // receives the stored copy's address
    bool required = true;                    // false: no file leaves the record as it is
    bool other_bodies_have_no_file = false;  // true: JSON or URL-encoded bodies carry no file
};

// As bind_request, but a multipart body is parsed once and kept: its files view the body.
template <class R>
Status bind_keeping_form(R& record, const http::Request& request,
                         std::optional<http::MultipartForm>& form,
                         BoundFields which = BoundFields::kAll) {
    if (request.media_type() != "multipart/form-data") return bind_request(record, request, which);
    auto parsed = http::read_multipart(request);
    if (!parsed) return Error{parsed.error()};
    form = std::move(*parsed);
    return bind_form(record, form->values, which);
}

// Stores the step's file and writes the address into `record`. Without a multipart body the
// parser's own text is the error.
template <class Record>
Status run_upload(const UploadStep<Record>& step, const http::Request& request,
                  std::optional<http::MultipartForm>& form, Record& record) {
    if (!form && step.other_bodies_have_no_file) return {};
    if (!form) {
        auto parsed = http::read_multipart(request);
        if (!parsed) return Error{parsed.error()};
        form = std::move(*parsed);
    }
    auto file = form->file(step.file_part);
    if (!file) return step.required ? Status{Error{file.error()}} : Status{};
    auto address = storage::SwitchUpload(**file, step.folder(record));
    if (!address) return Error{address.error()};
    record.*step.address = std::move(*address);
    return {};
}

}  // namespace lw::api
