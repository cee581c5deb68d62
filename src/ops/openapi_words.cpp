/*
 * Builds the English summaries and descriptions of a resource's operations from its shape, so the
 * words follow the same data that declares its fields, filters, embeds and files. A switch on the
 * operation picks the opening sentence, and small helpers append the rest. Most helpers return
 * either an empty string or text that starts with its own space, so callers join them without
 * checking. Nothing here keeps state between calls.
 */
#include "ops/openapi_words.hpp"

#include <vector>

#include "api/messages.hpp"
#include "storage/upload.hpp"

namespace lw::ops {

namespace {

// "`a`", "`a` and `b`", "`a`, `b` and `c`".
std::string listed(const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The separator goes in front of a key, so the last one is known by its index: with three
        // keys, i = 1 adds ", " and i = 2 adds " and ". A single key gets none.
        if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
        out += "`" + keys[i] + "`";
    }
    return out;
}

std::string with_article(std::string_view noun) {
    // Only the spelling of the first letter counts, and only in lower case. The empty check must
    // come first, since front() on an empty view is undefined.
    bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != noun.npos;
    return (vowel ? "an " : "a ") + std::string(noun);
}

std::vector<std::string> embeds_of(const api::RecordShape& record, api::Serves serves) {
    std::vector<std::string> keys;
    for (const auto& e : record.embeds)
        if (e.used_by(serves)) keys.emplace_back(e.key);
    return keys;
}

std::string filters_sentence(const api::ResourceShape& shape) {
    std::vector<std::string> parts;
    for (const auto& f : shape.filters) {
        // A filter that does not come from the query is not something a caller can pass there, so
        // it is not listed.
        if (!f.from_query) continue;
        std::string part = "`" + std::string(f.key) + "`";
        if (f.type == api::FilterType::kPrefix) part += " (values starting with it)";
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return "";
    std::string out = " Filters in the query: ";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ".";
}

// What a body's fields must hold: the required ones and each date-time's form.
std::string body_sentences(const api::RecordShape& body) {
    std::vector<std::string> required;
    std::string dates;
    for (const auto& f : body.fields) {
        // Managed fields are skipped before both checks, so they appear neither as required nor
        // with a date form.
        if (f.managed) continue;
        if (f.required) required.emplace_back(f.key);
        if (f.date_form != api::DateForm::kNone) {
            dates += " `" + std::string(f.key) + "` is read as " +
                     std::string(date_form_words(f.date_form)) + " and answered in RFC 3339 (UTC).";
        }
    }
    // Both parts are gathered in one pass but joined here, so the required list comes before the
    // date sentences whatever the field order.
    std::string out;
    if (!required.empty()) out += " Required: " + listed(required) + ".";
    return out + dates;
}

std::string file_sentence(std::string_view part, bool required) {
    if (part.empty()) return "";
    // upload_rule() starts without a space, so the required case supplies one and the optional
    // case a lead-in ending in one.
    return std::string(required ? " " : " Optionally, a file: ") + upload_rule(part);
}

}  // namespace

std::string_view date_form_words(api::DateForm form) {
    switch (form) {
        case api::DateForm::kRfc3339:
            return "RFC 3339 with a zone (\"2024-05-01T10:00:00Z\")";
        case api::DateForm::kRequestDate:
            return "\"YYYY-MM-DD HH:MM:SS\" in UTC (\"2024-05-01 10:00:00\")";
        default:
            // Also reached by kNone, which body_sentences() filters out before it calls this.
            return "\"YYYY-MM-DD HH:MM:SS\" in UTC or RFC 3339 with a zone";
    }
}

std::string upload_rule(std::string_view file_part) {
    return "The file goes in the multipart part `" + std::string(file_part) + "`: at most " +
           std::to_string(storage::kMaxFileSize / (1024 * 1024)) +
           " MB, and its file name must end in .png, .jpg or .jpeg. The name decides, so a "
           "Blob must be sent with such a name: one named \"blob\" is refused with \"" +
           storage::kBadExtension + "\".";
}

std::string resource_summary(const api::ResourceShape& shape, api::Operation operation) {
    const auto& w = shape.words;
    switch (operation) {
        case api::Operation::kList:
            return "List " + std::string(w.many);
        case api::Operation::kRead:
            return "Read " + with_article(w.one);
        case api::Operation::kCreate:
            return "Create " + with_article(w.one);
        case api::Operation::kUpdate:
            return "Update " + with_article(w.one);
        case api::Operation::kRemove:
            return "Delete " + with_article(w.one);
        case api::Operation::kFile:
            return "Upload the file of " + with_article(w.one);
    }
    // Reached only by a value outside the cases above. With no default label, the compiler can
    // warn when a new operation is not handled.
    return std::string(w.many);
}

std::string resource_description(const api::ResourceShape& shape, api::Operation operation) {
    const auto& w = shape.words;
    const std::string one(w.one);
    std::string out;
    switch (operation) {
        case api::Operation::kList: {
            out = "A page of the " + std::string(w.many) +
                  ": `page`, `limit` and `sort` choose it, and `pagination` describes it.";
            out += filters_sentence(shape);
            auto embeds = embeds_of(shape.record, api::Serves::kList);
            if (!embeds.empty()) out += " Each row carries " + listed(embeds) + ".";
            if (shape.list_may_be_null) out += " A page without rows has `data` null.";
            return out;
        }
        case api::Operation::kRead: {
            // The sentence stays open here because the embeds may extend it; the return closes it
            // with the full stop.
            out = "The " + one + " with this id";
            auto embeds = embeds_of(shape.record, api::Serves::kRead);
            if (!embeds.empty()) out += ", with " + listed(embeds);
            return out + ". An id that is not there answers 400 \"" + api::msg::kNotFound + "\".";
        }
        case api::Operation::kCreate:
            out = "Creates " + with_article(one) +
                  " from the body (JSON, URL-encoded or multipart form); the service sets the "
                  "id and the time stamps.";
            // Creating reads its fields from `create`, while updating reads them from `input`, so
            // the two can list different required fields.
            return out + body_sentences(shape.create) +
                   file_sentence(shape.create_file, shape.create_file_required);
        case api::Operation::kUpdate:
            out = "Writes the fields the body sets onto the " + one +
                  " with this id. Empty and zero values are left out, so no field can be "
                  "cleared this way.";
            return out + body_sentences(shape.input) +
                   file_sentence(shape.update_file, shape.update_file_required);
        case api::Operation::kRemove:
            out = "Deletes the " + one + " with this id";
            return out + (shape.delete_answers_row ? " and answers the deleted record."
                                                   : "; `data` is null.");
        case api::Operation::kFile:
            return "Stores a file for the " + one +
                   " with this id and keeps its address in the record. " +
                   upload_rule(shape.file_part);
    }
    return out;
}

}  // namespace lw::ops
