#pragma once
// Filling described records from a request body: JSON by the JSON keys, forms by the form
// keys. A value of the wrong kind is an error that names the field.
#include <nlohmann/json.hpp>

#include "http/body.hpp"
#include "store/record.hpp"
#include "util/result.hpp"

namespace lw::api {

using store::Field;
using store::Table;

// Setters for one JSON value into one kind of member; null leaves the member as it is.
Status set_from_json(std::int64_t& out, const nlohmann::ordered_json& v, std::string_view key);
Status set_from_json(std::uint64_t& out, const nlohmann::ordered_json& v, std::string_view key);
Status set_from_json(std::string& out, const nlohmann::ordered_json& v, std::string_view key);
Status set_from_json(double& out, const nlohmann::ordered_json& v, std::string_view key);
Status set_from_json(std::optional<bool>& out, const nlohmann::ordered_json& v,
                     std::string_view key);
Status set_from_json(std::optional<Instant>& out, const nlohmann::ordered_json& v,
                     std::string_view key);
Status set_from_json(std::optional<std::string>& out, const nlohmann::ordered_json& v,
                     std::string_view key);

// Setters for one form text.
Status set_from_text(std::int64_t& out, std::string_view text, std::string_view key);
Status set_from_text(std::uint64_t& out, std::string_view text, std::string_view key);
Status set_from_text(std::string& out, std::string_view text, std::string_view key);
Status set_from_text(double& out, std::string_view text, std::string_view key);
Status set_from_text(std::optional<bool>& out, std::string_view text, std::string_view key);
Status set_from_text(std::optional<Instant>& out, std::string_view text, std::string_view key);
Status set_from_text(std::optional<std::string>& out, std::string_view text, std::string_view key);

// Text for a field that ends up in mail headers and log lines: no byte below 0x20 (CR, LF and
// TAB included).
Status check_one_line(std::string_view text, std::string_view key);

// Which fields a body may fill: all of them, or all but the key and the time stamps (a row
// bound as its own update record).
enum class BoundFields { kAll, kWritable };

template <class R>
bool is_bound(const Field<R>& f, BoundFields which) {
    return which == BoundFields::kAll || !store::is_managed(f);
}

// Members are matched by JSON key, exactly or else without regard to case; unknown keys
// are ignored; a later duplicate wins.
template <class R>
Status bind_json(R& record, const nlohmann::ordered_json& body,
                 BoundFields which = BoundFields::kAll) {
    if (body.is_null()) return {};
    if (!body.is_object()) return fail("invalid body: expected a JSON object");
    for (auto item = body.begin(); item != body.end(); ++item) {
        const std::string& key = item.key();
        const nlohmann::ordered_json& value = item.value();
        const Field<R>* match = nullptr;
        for (const auto& f : Table<R>::fields) {
            if (!is_bound(f, which)) continue;
            if (f.json_key() == key) {
                match = &f;
                break;
            }
            if (!match && http::iequals(f.json_key(), key)) match = &f;
        }
        if (!match) continue;
        if (match->has(store::kOneLine) && value.is_string()) {
            if (Status s = check_one_line(value.get_ref<const std::string&>(), match->json_key());
                !s)
                return s;
        }
        Status s = std::visit(
            [&](auto member) { return set_from_json(record.*member, value, match->json_key()); },
            match->member);
        if (!s) return s;
    }
    return {};
}

// The first value of each field's form key; absent keys leave the field as it is.
template <class R>
Status bind_form(R& record, const http::Values& form, BoundFields which = BoundFields::kAll) {
    for (const auto& f : Table<R>::fields) {
        if (!is_bound(f, which)) continue;
        auto text = form.first(f.form());
        if (!text) continue;
        if (f.has(store::kOneLine)) {
            if (Status s = check_one_line(*text, f.form()); !s) return s;
        }
        Status s = std::visit(
            [&](auto member) { return set_from_text(record.*member, *text, f.form()); }, f.member);
        if (!s) return s;
    }
    return {};
}

// Chooses the reader by Content-Type: JSON, multipart form, or URL-encoded form plus query.
template <class R>
Status bind_request(R& record, const http::Request& request,
                    BoundFields which = BoundFields::kAll) {
    std::string media = request.media_type();
    if (media == "application/json") {
        auto body = http::read_json(request);
        if (!body) return Error{body.error()};
        return bind_json(record, *body, which);
    }
    if (media == "multipart/form-data") {
        auto form = http::read_multipart(request);
        if (!form) return Error{form.error()};
        return bind_form(record, form->values, which);
    }
    return bind_form(record, http::read_form(request), which);
}

}  // namespace lw::api
