#pragma once
// What a resource's handlers serve, kept beside them for the API document: the records'
// fields, the filters, and which of the operations a handler is.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/paging.hpp"
#include "http/context.hpp"
#include "store/record.hpp"

namespace lw::api {

struct FieldShape {
    std::string_view key;       // JSON key
    std::string_view form_key;  // name in URL-encoded and multipart forms
    store::ColumnType type;
    bool nullable = false;  // the member may hold no value (JSON null)
    bool in_answer = true;  // written to JSON answers
};

struct RecordShape {
    std::string name;  // for the document's schema
    std::vector<FieldShape> fields;
};

struct ResourceShape {
    std::string_view module;
    std::span<const Filter> filters;
    RecordShape record;  // what answers carry
    RecordShape input;   // what an update binds (the record itself when it has no input)
    RecordShape create;  // what a create binds
    std::string_view create_file, update_file, file_part;  // form names of uploaded files
};

enum class Operation { kList, kRead, kCreate, kUpdate, kRemove, kFile };

// A resource's handler with its description; runs exactly as the handler it wraps.
struct DescribedHandler {
    http::Handler run;
    std::shared_ptr<const ResourceShape> shape;
    Operation operation;
    void operator()(http::Context& ctx) const { run(ctx); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class R>
RecordShape record_shape(std::string name, bool writable_only = false) {
    RecordShape shape{std::move(name), {}};
    for (const auto& f : store::Table<R>::fields) {
        if (writable_only && store::is_managed(f)) continue;
        bool nullable = std::visit(
            [](auto member) {
                using Value = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
                return kIsOptional<Value>;
            },
            f.member);
        shape.fields.push_back({f.json_key(), f.form(), f.type, nullable, !f.has(store::kNoJson)});
    }
    return shape;
}

}  // namespace lw::api

namespace lw::api {

// The description of a resource declaration.
template <class Row, class Input, class Declaration>
ResourceShape resource_shape(const Declaration& resource) {
    const std::string table(store::Table<Row>::name);
    ResourceShape shape;
    shape.module = resource.module;
    shape.filters = resource.filters;
    shape.record = record_shape<Row>(table);
    shape.input = record_shape<Input>(table + "_update", std::is_same_v<Row, Input>);
    shape.create =
        resource.create_input ? record_shape<Input>(table + "_update") : record_shape<Row>(table);
    if (resource.create_upload) shape.create_file = resource.create_upload->file_part;
    if (resource.update_upload) shape.update_file = resource.update_upload->file_part;
    if (resource.file_upload) shape.file_part = resource.file_upload->file_part;
    return shape;
}

// Wraps each handler with the resource's description.
template <class Handlers>
void describe_handlers(Handlers& h, std::shared_ptr<const ResourceShape> shape) {
    auto wrap = [&](http::Handler& handler, Operation operation) {
        if (handler) handler = DescribedHandler{std::move(handler), shape, operation};
    };
    wrap(h.list, Operation::kList);
    wrap(h.read, Operation::kRead);
    wrap(h.create, Operation::kCreate);
    wrap(h.update, Operation::kUpdate);
    wrap(h.remove, Operation::kRemove);
    wrap(h.file, Operation::kFile);
}

}  // namespace lw::api
