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

#include "api/date_form.hpp"
#include "api/paging.hpp"
#include "http/context.hpp"
#include "store/record.hpp"

namespace lw::api {

// Which answers carry an embedded record.
enum class Serves { kList, kRead, kBoth };

struct FieldShape {
    std::string_view key;       // JSON key
    std::string_view form_key;  // name in URL-encoded and multipart forms
    store::ColumnType type;
    bool nullable = false;  // the member may hold no value (JSON null)
    bool in_answer = true;  // written to JSON answers
    bool managed = false;   // the key or a time stamp: set by the service, never by a body
    DateForm date_form = DateForm::kNone;  // how a body's date-time text is read
    bool required = false;                 // a body without it is refused
    std::string_view description = {};
};

struct RecordShape;

// What an embed writes under its key: one record, a list of records, a text, or null.
enum class EmbedKind { kRecord, kRecords, kText, kNull };

struct EmbedShape {
    EmbedKind kind = EmbedKind::kText;
    std::shared_ptr<const RecordShape> record;  // for kRecord and kRecords
    bool nullable = false;                      // null when missing or unreadable
};

struct EmbedField {
    std::string_view key;
    Serves serves = Serves::kBoth;
    EmbedShape value;

    bool used_by(Serves answer) const { return serves == Serves::kBoth || serves == answer; }
};

struct RecordShape {
    std::string name;  // for the document's schema
    std::vector<FieldShape> fields;
    std::vector<EmbedField> embeds = {};  // written after the fields; one named like a field
                                          // takes its place
};

// A resource in words, for the API document: one and several of it ("property",
// "properties"), and a sentence on what it is.
struct Words {
    std::string_view one, many, about;
};

struct ResourceShape {
    std::string_view module;
    Words words;
    std::span<const Filter> filters;
    RecordShape record;  // what answers carry
    RecordShape input;   // what an update binds (the record itself when it has no input)
    RecordShape create;  // what a create binds
    std::string_view create_file, update_file, file_part;  // form names of uploaded files
    bool create_file_required = false, update_file_required = false;
    bool list_may_be_null = false;    // a page without rows is null
    bool delete_answers_row = false;  // a delete answers the removed row (else null)
};

enum class Operation { kList, kRead, kCreate, kUpdate, kRemove, kFile };

// A resource's handler with its description; runs exactly as the handler it wraps.
struct DescribedHandler {
    http::Handler run;
    std::shared_ptr<const ResourceShape> shape;
    Operation operation;
    void operator()(http::Context& ctx) const { run(ctx); }
};

// What a handler without a resource declaration takes and answers, declared beside it.
struct OperationShape {
    std::optional<RecordShape> body;  // JSON, URL-encoded or multipart
    std::string_view file_part = {};  // a multipart file beside the body's fields
    // The answer's `data`: this record, or null.
    std::optional<RecordShape> answer = {};
    std::string_view description = {};
    bool enveloped = true;                      // false: the answer is the record itself
    std::vector<int> statuses = {200};          // the statuses that carry this answer
    std::string_view operation_id = {};         // when the route's name is another route's too
    std::string_view summary = {};              // what it does, in a few words
    std::vector<std::string_view> errors = {};  // texts its 400 answers carry, besides the body's
    bool throttled = false;            // 429 with Retry-After once the caller's attempts are spent
    std::string_view media_type = {};  // the answer's type when it is not JSON
};

// A handler with the declaration of what it takes and answers; runs as the handler it wraps.
struct DescribedOperation {
    http::Handler run;
    const OperationShape* shape;
    void operator()(http::Context& ctx) const { run(ctx); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The record's fields as its description gives them. A date-time held as an instant is bound
// from RFC 3339; one held as text is read later by the resource's rule (the request date form
// unless the resource says otherwise).
template <class R>
RecordShape record_shape(std::string name, bool writable_only = false) {
    RecordShape shape{std::move(name), {}};
    for (const auto& f : store::Table<R>::fields) {
        const bool managed = store::is_managed(f);
        if (writable_only && managed) continue;
        auto [nullable, instant] = std::visit(
            [](auto member) {
                using Value = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
                return std::pair{kIsOptional<Value>, std::is_same_v<Value, std::optional<Instant>>};
            },
            f.member);
        DateForm form = DateForm::kNone;
        if (f.type == store::ColumnType::kTime)
            form = instant ? DateForm::kRfc3339 : DateForm::kRequestDate;
        shape.fields.push_back({.key = f.json_key(),
                                .form_key = f.form(),
                                .type = f.type,
                                .nullable = nullable,
                                .in_answer = !f.has(store::kNoJson),
                                .managed = managed,
                                .date_form = form});
    }
    return shape;
}

// The same record less `keys` (fields a body may send but the handler does not keep).
RecordShape without_fields(RecordShape shape, std::initializer_list<std::string_view> keys);

// Marks `keys` as fields a body must carry.
RecordShape requiring(RecordShape shape, std::initializer_list<std::string_view> keys);

// Sets the form every date-time text of the record is read in.
RecordShape with_date_form(RecordShape shape, DateForm form);

// Gives `key` a description.
RecordShape describing(RecordShape shape, std::string_view key, std::string_view description);

// Whether the handler's declaration takes an uploaded file: its route accepts multipart bodies
// up to the file limit.
bool takes_file(const http::Handler& handler);
// The awaiting form of a handler (see http::AwaitingStep), described or not; empty if none.
http::Middleware awaiting_form(const http::Handler& handler);

}  // namespace lw::api
