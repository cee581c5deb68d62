// The binder into a record with one member of each kind. Input: a Content-Type, a '\n',
// then a body, read as the request body, as JSON and as a URL-encoded form.
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/binding.hpp"
#include "json/writer.hpp"
#include "store/record_ops.hpp"
#include "support.hpp"

namespace lw::fuzz {

// The record every check binds into, with a member for each kind of column. The optional members
// keep "not sent" apart from false or an empty text. Equality is defaulted, so a new member joins
// every whole-record comparison at once and also needs an entry in the field table and a line in
// the form that check_round_trips builds.
struct Sample {
    std::int64_t count = 0;
    std::uint64_t total = 0;
    std::string name;
    double rate = 0;
    std::optional<bool> active;
    std::optional<Instant> at;
    std::optional<std::string> note;
    bool operator==(const Sample&) const = default;
};

}  // namespace lw::fuzz

namespace lw::store {

// Binds Sample to the store's field descriptions. "Active" and "Note" are spelled out again as
// literals in check_round_trips and check_form, so renaming one here means changing it there too.
template <>
struct Table<fuzz::Sample> {
    using R = fuzz::Sample;
    static constexpr std::string_view name = "samples";
    static constexpr Field<R> fields[] = {
        {"count", ColumnType::kInt, &R::count},
        {"total", ColumnType::kUInt, &R::total},
        {"name", ColumnType::kStr, &R::name},
        {"rate", ColumnType::kNum, &R::rate},
        {"active", ColumnType::kFlag, &R::active, 0, "Active"},
        {"at", ColumnType::kTime, &R::at},
        {"note", ColumnType::kText, &R::note, 0, "Note"},
    };
};

}  // namespace lw::store

namespace {

using namespace lw;
using fuzz::expect;
using fuzz::Sample;
using Json = nlohmann::ordered_json;
using Fields = store::Table<Sample>;

// Text the binder stores must be storable alike on every database.
void check_texts(const Sample& sample) {
    // Goes over pointers to avoid copying the texts; an absent note becomes a null pointer and is
    // skipped.
    for (const std::string* text : {&sample.name, sample.note ? &*sample.note : nullptr}) {
        if (!text) continue;
        expect(fuzz::valid_utf8(*text), "bound text is valid UTF-8");
        expect(text->find('\0') == std::string::npos, "bound text holds no NUL");
    }
}

// What the API writes for a record binds back to the same record, as JSON and as a form.
void check_round_trips(const Sample& sample) {
    Sample from_json;
    Json written = Json::parse(store::to_json(sample));
    expect(api::bind_json(from_json, written).ok(), "the written record binds as JSON");
    expect(from_json == sample, "a record round-trips through JSON");

    // Built by hand, since the keys here are the form's. An empty optional is left out so that it
    // stays empty after binding, while an empty but present note is still sent and must come back
    // as "".
    http::Values form;
    form.add("count", std::to_string(sample.count));
    form.add("total", std::to_string(sample.total));
    form.add("name", sample.name);
    form.add("rate", json::format_number(sample.rate));
    if (sample.active) form.add("Active", *sample.active ? "true" : "false");
    if (sample.at) form.add("at", format_rfc3339(*sample.at));
    if (sample.note) form.add("Note", *sample.note);
    Sample from_form;
    expect(api::bind_form(from_form, form).ok(), "the written record binds as a form");
    expect(from_form == sample, "a record round-trips through a form");
}

// The field a JSON key binds to: the exact key, else the first without regard to case.
const store::Field<Sample>* field_for(const std::string& key) {
    const store::Field<Sample>* loose = nullptr;
    for (const auto& field : Fields::fields) {
        // An exact match wins even when a loose one was already seen, so the loop can't stop at
        // the first loose match.
        if (field.json_key() == key) return &field;
        if (!loose && http::iequals(field.json_key(), key)) loose = &field;
    }
    return loose;
}

// Looks for the key inside quotes, so a key that is merely part of a longer word doesn't count.
// Any field's key satisfies it, not only the one that failed.
bool names_a_field(const std::string& error, bool form) {
    for (const auto& field : Fields::fields) {
        std::string_view key = form ? field.form() : field.json_key();
        if (error.find("\"" + std::string(key) + "\"") != std::string::npos) return true;
    }
    return false;
}

// Each member holds the last value sent for it; a failure names the field.
void check_json(const Json& body) {
    Sample sample;
    Status status = api::bind_json(sample, body);
    if (!status) {
        expect(names_a_field(status.error(), false), "a binding error names the field");
        return;
    }
    Sample expected;
    expected.at = sample.at;  // times are checked by their round trip
    // Replays the body as a simple model of the binder. Json is the ordered kind, so members come
    // in the order they were inserted: {"COUNT":1,"count":2} must give 2, and the reverse order 1.
    // A map sorted by key would lose that difference.
    for (auto item = body.begin(); item != body.end(); ++item) {
        const auto* field = field_for(item.key());
        const Json& value = item.value();
        // Unknown keys and nulls change nothing: {"count":5,"COUNT":null} leaves 5.
        if (!field || value.is_null()) continue;
        // The visit yields a typed member pointer, whose type picks the conversion. get throws on
        // a value of the wrong kind, so this must stay after the check that binding succeeded.
        std::visit(
            [&](auto member) {
                using Member = std::remove_cvref_t<decltype(expected.*member)>;
                if constexpr (std::is_same_v<Member, std::optional<Instant>>) {
                    return;
                } else if constexpr (std::is_same_v<Member, std::optional<bool>>) {
                    expected.*member = value.get<bool>();
                } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                    expected.*member = value.get<std::string>();
                } else {
                    expected.*member = value.get<Member>();
                }
            },
            field->member);
    }
    expect(sample == expected, "JSON members bind by key, the last one winning");
}

template <class Number>
bool read_number(std::string_view text, Number& out) {
    // std::from_chars takes no leading plus, so "+5" is read as "5".
    if (text.starts_with('+')) text.remove_prefix(1);
    auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up: "12x" stops at the x and fails, as does a number out of
    // range.
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Each member holds the first value of its form key.
void check_form(const http::Values& form) {
    Sample sample;
    Status status = api::bind_form(sample, form);
    if (!status) {
        expect(names_a_field(status.error(), true), "a binding error names the form key");
        return;
    }
    auto first = [&](std::string_view key) { return form.first(key); };
    // Blank number texts are left unchecked.
    if (auto text = first("count"); text && !text->empty()) {
        std::int64_t count = 0;
        expect(read_number(*text, count) && count == sample.count, "count binds its text");
    }
    if (auto text = first("total"); text && !text->empty()) {
        std::uint64_t total = 0;
        expect(read_number(*text, total) && total == sample.total, "total binds its text");
    }
    if (auto text = first("rate"); text && !text->empty()) {
        double rate = 0;
        expect(read_number(*text, rate) && rate == sample.rate, "rate binds its text");
    }
    expect(sample.name == form.get("name"), "name binds its text");
    if (auto text = first("Note")) expect(sample.note == *text, "note binds its text");
    if (auto text = first("Active")) {
        // Any other text that bound, even an empty one, must give false. Comparing the optional
        // with a bool also fails if the member was left unset.
        bool on = *text == "1" || *text == "t" || *text == "T" || *text == "true" ||
                  *text == "TRUE" || *text == "True";
        expect(sample.active == on, "active binds its text");
    }
}

}  // namespace

// Arbitrary input may well be refused, so only a record that bound is checked further. The JSON
// and form checks then run on the same body whatever the Content-Type says.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [content_type, body] = fuzz::split_line(fuzz::as_text(data, size));
    http::Request request;
    expect(request.set_target("/samples/"), "the fixed target is valid");
    request.headers.push_back({"Content-Type", std::string(content_type)});
    request.body = body;
    Sample sample;
    if (api::bind_request(sample, request)) {
        check_texts(sample);
        check_round_trips(sample);
    }
    auto parsed = fuzz::parse_json<Json>(body);
    // Only an object has the keys that check_json walks.
    if (parsed && parsed->is_object()) check_json(*parsed);
    check_form(http::parse_query(body));
    return 0;
}
