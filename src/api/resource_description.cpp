/*
 * Adjusts the record shapes behind the API document and looks inside handler wrappers for what a
 * route needs. The shape functions take their record by value and return the changed copy, so
 * calls can be nested and the caller's record stays as it was.
 */
#include "api/resource_description.hpp"

#include <algorithm>

namespace lw::api {

namespace {

bool named(const FieldShape& f, std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), f.key) != keys.end();
}

}  // namespace

RecordShape without_fields(RecordShape shape, std::initializer_list<std::string_view> keys) {
    // Keys the record does not have are passed over without an error, here and in the functions
    // below.
    std::erase_if(shape.fields, [&](const FieldShape& f) { return named(f, keys); });
    return shape;
}

RecordShape requiring(RecordShape shape, std::initializer_list<std::string_view> keys) {
    // Only adds the mark: a field already required stays so when it is not among the keys.
    for (auto& f : shape.fields) f.required = f.required || named(f, keys);
    return shape;
}

RecordShape with_date_form(RecordShape shape, DateForm form) {
    for (auto& f : shape.fields) {
        // A field at kNone holds no date-time and must stay that way.
        if (f.date_form != DateForm::kNone) f.date_form = form;
    }
    return shape;
}

RecordShape describing(RecordShape shape, std::string_view key, std::string_view description) {
    for (auto& f : shape.fields) {
        if (f.key == key) f.description = description;
    }
    return shape;
}

http::Middleware awaiting_form(const http::Handler& handler) {
    // A description may wrap another (the open registration describes the user create).
    const http::Handler* inner = &handler;
    // Peels one wrapper per turn and ends at the first handler that is neither kind of
    // description.
    for (;;) {
        if (const auto* described = inner->target<DescribedHandler>()) {
            inner = &described->run;
        } else if (const auto* operation = inner->target<DescribedOperation>()) {
            inner = &operation->run;
        } else {
            break;
        }
    }
    const auto* step = inner->target<http::AwaitingStep>();
    return step ? step->awaiting : http::Middleware{};
}

bool takes_file(const http::Handler& handler) {
    // Asks the outermost description only, unlike awaiting_form: an operation wrapped around a
    // resource's create answers from its own file_part, not from the create's create_file.
    if (const auto* operation = handler.target<DescribedOperation>())
        return !operation->shape->file_part.empty();
    const auto* described = handler.target<DescribedHandler>();
    if (!described) return false;
    switch (described->operation) {
        case Operation::kCreate:
            return !described->shape->create_file.empty();
        case Operation::kUpdate:
            return !described->shape->update_file.empty();
        case Operation::kFile:
            return !described->shape->file_part.empty();
        default:
            return false;
    }
}

}  // namespace lw::api
