/*
 * Builds the OpenAPI 3.1 document from the route table and serves it from memory. OpenApiSource
 * keeps a copy of the rows and, on the first request for the body, has openapi_document feed them
 * one by one to a Document. That class starts with the shared components, derives an operation
 * from the declaration held in each row's handler, and collects record schemas and tags as it
 * meets them. The finished text is then kept for later requests. describe() must run before the
 * first body(), because the build happens once and drops the rows.
 */
#include "ops/openapi.hpp"

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "api/messages.hpp"
#include "api/resource_description.hpp"
#include "ops/docs_page.hpp"
#include "ops/openapi_words.hpp"
#include "storage/upload.hpp"
#include "util/build_info.hpp"

namespace lw::ops {

namespace {

using Json = nlohmann::ordered_json;

// The name must be a key of components.schemas by the time the document is written; nothing here
// checks that it is.
Json schema_ref(const std::string& schema) {
    return {{"$ref", "#/components/schemas/" + schema}};
}

// Integer columns of whatever width or sign are announced as int64. Types not listed, times and
// strings among them, become plain strings; the callers add a format or pattern where there is
// one.
Json column_schema(store::ColumnType type) {
    using store::ColumnType;
    switch (type) {
        case ColumnType::kKey:
        case ColumnType::kUKey:
        case ColumnType::kInt:
        case ColumnType::kUInt:
        case ColumnType::kSmall:
            return {{"type", "integer"}, {"format", "int64"}};
        case ColumnType::kNum:
            return {{"type", "number"}};
        case ColumnType::kFlag:
            return {{"type", "boolean"}};
        default:
            return {{"type", "string"}};
    }
}

// Widens the type in place, the OpenAPI 3.1 way: "integer" becomes ["integer", "null"]. The schema
// must have a single type of its own, so this does not suit a bare $ref; embed_schema uses oneOf
// for those.
void allow_null(Json& s) {
    s["type"] = Json::array({s["type"], "null"});
}

constexpr const char* kRfc3339 =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))";
// Looser than the usual form: the hour may have one digit, and a fraction of up to nine digits may
// follow a point or a comma, so "2024-05-01 9:00:00,5" matches.
constexpr const char* kRequestDate = R"(\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}([.,]\d{1,9})?)";

// A body's date-time text in the form its reader takes. A text read later by the resource's
// rule may be empty; so may a form's instant (the zero date-time).
Json date_input_schema(api::DateForm form, bool form_body) {
    std::string accepted, text, example = "2024-05-01 10:00:00";
    // So an empty text is refused in one case: an RFC 3339 field of a JSON body.
    bool empty_allowed = form != api::DateForm::kRfc3339 || form_body;
    switch (form) {
        case api::DateForm::kRfc3339:
            accepted = kRfc3339;
            example = "2024-05-01T10:00:00Z";
            text = "RFC 3339 with a zone, e.g. \"2024-05-01T10:00:00Z\".";
            if (form_body) text += " An empty field stands for 0001-01-01T00:00:00Z.";
            break;
        case api::DateForm::kRequestDate:
            accepted = kRequestDate;
            text = "\"YYYY-MM-DD HH:MM:SS\" in UTC, e.g. \"2024-05-01 10:00:00\"; may be empty.";
            break;
        default:
            accepted = std::string("(") + kRequestDate + ")|(" + kRfc3339 + ")";
            text = "\"YYYY-MM-DD HH:MM:SS\" in UTC or RFC 3339 with a zone; may be empty.";
    }
    // The empty first alternative in "^(|...)$" is what lets "" match. The outer parentheses are
    // needed too: without them the anchors would bind to the first and last alternatives alone,
    // and a longer text that merely contains a date could match.
    std::string pattern = empty_allowed ? "^(|" + accepted + ")$" : "^(" + accepted + ")$";
    return {{"type", "string"}, {"pattern", pattern}, {"description", text}, {"example", example}};
}

// The schema of a field in an answer. Steps build on each other: a field's own description
// replaces the general one for times, though the date-time format stays, and null is allowed last,
// once the type is set.
Json answer_field_schema(const api::FieldShape& f) {
    Json s = column_schema(f.type);
    if (f.type == store::ColumnType::kTime) {
        s["format"] = "date-time";
        s["description"] = "RFC 3339 in UTC.";
    }
    if (!f.description.empty()) s["description"] = std::string(f.description);
    if (f.nullable) allow_null(s);
    if (f.managed) s["readOnly"] = true;
    return s;
}

// The record as a body binds it: JSON keys or form keys, without what the service sets.
Json input_schema(const api::RecordShape& record, bool form_keys) {
    // Collects the properties and the list of required keys side by side, using the same key for
    // both. Managed fields are skipped, so a body is not told to send what the service fills in
    // itself.
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : record.fields) {
        if (f.managed) continue;
        std::string key(form_keys ? f.form_key : f.key);
        // A field without a form key of its own goes by its JSON key in forms too.
        if (key.empty()) key = f.key;
        Json s = f.date_form == api::DateForm::kNone ? column_schema(f.type)
                                                     : date_input_schema(f.date_form, form_keys);
        if (!f.description.empty()) s["description"] = std::string(f.description);
        // JSON null leaves a member as it is.
        if (!form_keys && f.nullable) allow_null(s);
        properties[key] = std::move(s);
        if (f.required) required.push_back(key);
    }
    Json schema = {{"type", "object"}, {"properties", properties}};
    // Left out when no field is required; body_content can still add the list later for a file
    // part.
    if (!required.empty()) schema["required"] = required;
    return schema;
}

// "/a/:id/*rest" -> "/a/{id}/{rest}", with the names of the path parameters.
std::string document_path(std::string_view pattern, std::vector<std::string>& parameters) {
    // Walks the pattern segment by segment. In "/a/:id" the empty text before the first slash adds
    // nothing, "a" is copied, and ":id" becomes "{id}" while "id" goes into parameters. The loop
    // runs on when start equals the size, so that a trailing slash is kept.
    std::string out;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        auto slash = pattern.find('/', start);
        // For the last segment slash is npos; the huge count that results is cut to the end of the
        // text by substr.
        std::string_view segment = pattern.substr(start, slash - start);
        if (!segment.empty() && (segment.front() == ':' || segment.front() == '*')) {
            parameters.emplace_back(segment.substr(1));
            out += "{" + parameters.back() + "}";
        } else {
            out += segment;
        }
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Just the name "id" is documented as an integer; other path parameters are strings. OpenAPI
// demands that a path parameter be marked required.
Json path_parameter(const std::string& name) {
    Json schema =
        name == "id" ? Json{{"type", "integer"}, {"format", "int64"}} : Json{{"type", "string"}};
    return {{"name", name}, {"in", "path"}, {"required", true}, {"schema", schema}};
}

Json query_parameter(std::string_view name, Json schema, std::string_view description) {
    return {{"name", std::string(name)},
            {"in", "query"},
            {"required", false},
            {"description", std::string(description)},
            {"schema", std::move(schema)}};
}

// A prefix filter falls under the default: what the client sends is text, and add_list_parameters
// says in words that it matches beginnings.
Json filter_schema(api::FilterType type) {
    switch (type) {
        case api::FilterType::kInteger:
            return {{"type", "integer"}, {"format", "int64"}};
        case api::FilterType::kNumber:
            return {{"type", "number"}};
        default:
            return {{"type", "string"}};
    }
}

// Appends to the array that Document::add has already filled with the path parameters. Filters not
// read from the query are left out, since a client could not set them there.
void add_list_parameters(Json& parameters, const api::ResourceShape& shape) {
    parameters.push_back(query_parameter("page", {{"type", "integer"}, {"minimum", 1}},
                                         "Page number, from 1 (default 1)."));
    parameters.push_back(
        query_parameter("limit", {{"type", "integer"}}, "Rows per page (default 10; 0 means 10)."));
    parameters.push_back(query_parameter("sort", {{"type", "string"}},
                                         "Column and direction, \"id asc\" or \"id:asc\"."));
    for (const auto& f : shape.filters) {
        if (!f.from_query) continue;
        const char* text =
            f.type == api::FilterType::kPrefix ? "Filter: values starting with it." : "Filter.";
        parameters.push_back(query_parameter(f.key, filter_schema(f.type), text));
    }
}

// The bodies an operation takes. With a required file only a multipart body will do.
Json body_content(const api::RecordShape& record, std::string_view file_part, bool file_required) {
    // The multipart form is the urlencoded one plus the file, so it is built once and extended. An
    // optional file therefore appears under multipart alone, while the other two media types stay
    // usable without it.
    Json multipart = input_schema(record, true);
    if (!file_part.empty()) {
        multipart["properties"][std::string(file_part)] = {{"type", "string"},
                                                           {"format", "binary"}};
        // When the record has no required field, "required" does not exist yet; push_back on the
        // null that the lookup creates turns it into an array.
        if (file_required) multipart["required"].push_back(std::string(file_part));
    }
    if (file_required) return {{"multipart/form-data", {{"schema", multipart}}}};
    return {{"application/json", {{"schema", input_schema(record, false)}}},
            {"application/x-www-form-urlencoded", {{"schema", input_schema(record, true)}}},
            {"multipart/form-data", {{"schema", multipart}}}};
}

// The envelope with its `data` and `pagination`.
Json envelope(Json data, Json pagination) {
    // All three members are required: an answer without data or paging is described with a null in
    // that place, not with the key left out.
    return {{"type", "object"},
            {"properties",
             {{"meta", schema_ref("Meta")},
              {"pagination", std::move(pagination)},
              {"data", std::move(data)}}},
            {"required", {"meta", "pagination", "data"}}};
}

Json null_schema() {
    return {{"type", "null"}};
}

// Works for the names that the Document constructor puts under components.headers.
Json header_ref(const std::string& name) {
    return {{"$ref", "#/components/headers/" + name}};
}

// A JSON answer with the request id header that the service's answers carry. Callers add further
// headers or examples to the result.
Json answer(const std::string& description, Json schema) {
    return {{"description", description},
            {"headers", {{"X-Request-Id", header_ref("X-Request-Id")}}},
            {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// An error answer as the service writes it.
Json error_example(int code, std::string_view message, bool empty_page = false) {
    // With empty_page the pagination is [], as a failed list writes it, otherwise null; the
    // no_page schema in the Document constructor admits both.
    return {{"meta",
             {{"code", code},
              {"status", api::msg::kError},
              {"message", std::string(message)},
              {"is_paginated", false}}},
            {"pagination", empty_page ? Json::array() : Json(nullptr)},
            {"data", nullptr}};
}

// One text a 400 answer of an operation can carry.
struct ErrorText {
    std::string message;
    bool empty_page = false;  // a failed list answers `pagination` []
};

// An example's name: the text's letters and digits, lower-case, joined by '_'.
std::string example_name(std::string_view message) {
    // A run of other characters gives a single '_', and none at the start. For example, field
    // "age": expected becomes field_age_expected, since the quote, colon and space after age
    // collapse into one.
    std::string name;
    for (char c : message) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
        // Cuts the name at 48 characters. Texts that agree up to there get the same name, and
        // bad_request then keeps the first of them.
        if (name.size() >= 48) break;
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// The 400 answer with the texts it can carry as examples.
Json bad_request(const std::vector<ErrorText>& texts) {
    Json examples = Json::object();
    for (const auto& t : texts) {
        std::string name = example_name(t.message);
        // The same text can come both from resource_errors and from add_failures, which puts the
        // invalid-id text in front; it is listed once, at its first place.
        if (examples.contains(name)) continue;
        examples[name] = {{"summary", t.message},
                          {"value", error_example(400, t.message, t.empty_page)}};
    }
    Json a = answer("Refused: the message says why", schema_ref("ErrorEnvelope"));
    a["content"]["application/json"]["examples"] = std::move(examples);
    return a;
}

// The texts a resource operation's 400 answers carry, besides those of every body.
std::vector<ErrorText> resource_errors(const api::ResourceShape& shape, api::Operation operation) {
    namespace msg = api::msg;
    // The texts are gathered per operation, and their order here is the order of the examples in
    // the document.
    std::vector<ErrorText> texts;
    // Adds the two refusals a file can meet, or nothing when the operation takes no file part.
    auto file_rules = [&](std::string_view part) {
        if (part.empty()) return;
        texts.push_back({storage::kBadExtension});
        texts.push_back({storage::kFileTooLarge});
    };
    // Makes a sample of the type error from the first integer field a client may send, so the
    // document shows one such text and not one per field. Returns an empty string when there is no
    // such field, and the callers then add nothing.
    auto first_number = [](const api::RecordShape& body) -> std::string {
        for (const auto& f : body.fields) {
            if (!f.managed && column_schema(f.type)["type"] == "integer")
                return "invalid value for field \"" + std::string(f.key) +
                       "\": expected an integer, got text";
        }
        return "";
    };
    switch (operation) {
        case api::Operation::kList:
            texts.push_back({msg::kReadFailed, true});
            break;
        case api::Operation::kRead:
            texts = {{msg::kInvalidId}, {msg::kNotFound}};
            break;
        case api::Operation::kCreate:
            if (auto text = first_number(shape.create); !text.empty()) texts.push_back({text});
            texts.push_back({msg::kCreateFailed});
            file_rules(shape.create_file);
            break;
        case api::Operation::kUpdate:
            texts = {{msg::kInvalidId}, {msg::kNotFound}};
            if (auto text = first_number(shape.input); !text.empty()) texts.push_back({text});
            texts.push_back({msg::kUpdateFailed});
            file_rules(shape.update_file);
            break;
        case api::Operation::kRemove:
            texts = {{msg::kInvalidId}, {msg::kNotFound}, {msg::kDeleteFailed}};
            break;
        case api::Operation::kFile:
            texts = {{msg::kInvalidId}, {msg::kNotFound}};
            file_rules(shape.file_part);
            texts.push_back({msg::kUpdateFailed});
            break;
    }
    return texts;
}

// The groups that are not resources, with what they hold.
constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
    {"auth",
     "Sign-in with a password or a Google account, registration, the token's check, "
     "refresh and sign-out, and the password-reset mail."},
    {"operations", "Liveness, readiness, metrics, this document and its viewer."},
};

// One document in the making: construct it, add() the rows in table order, then take text(). The
// order of the rows matters, as numbered operation ids, numbered schema names and the list of tags
// follow from it.
class Document {
  public:
    explicit Document(std::string_view client_origin);
    void add(const RouteRow& row);
    std::string text();

  private:
    std::string unique_operation_id(const std::string& name);
    void describe_resource(Json& op, const api::DescribedHandler& handler,
                           std::vector<ErrorText>& errors);
    void describe_operation(Json& op, const api::OperationShape& shape,
                            std::vector<ErrorText>& errors);
    void add_failures(Json& op, const RouteRow& row, std::vector<ErrorText> errors, bool throttled);
    void use_tag(const std::string& tag, std::string_view about);
    Json record_answer(const api::RecordShape& record, api::Serves serves);
    Json embed_schema(const api::EmbedShape& embed);

    Json doc_;
    // How often an operation name has been asked for so far.
    std::map<std::string, int> operation_ids_;
    // The last number tried for a schema name that was already taken by a different schema.
    std::map<std::string, int> name_clashes_;
    // In order of first use; copied into the document by text(). tag_names_ holds the same names
    // for the check against duplicates.
    Json tags_ = Json::array();
    std::set<std::string> tag_names_;
};

Document::Document(std::string_view client_origin) {
    doc_["openapi"] = "3.1.0";
    doc_["info"] = {
        {"title", "Lodgeway API"},
        {"version", std::string(build_version())},
        {"description",
         "Property-rental JSON API. Answers under /api/v1/ come in the envelope: meta, "
         "pagination, data. Every answer carries its request id in X-Request-Id; 429 and 503 "
         "answers say in Retry-After how many seconds to wait."},
        {"contact", {{"name", "Lodgeway developers"}, {"email", "dev@lodgeway.invalid"}}},
        {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-Lodgeway-Proprietary"}}}};
    // Relative: the service that serves this document; then the configured public origin.
    doc_["servers"] = Json::array({{{"url", "/"}, {"description", "This service"}}});
    // "/" is already listed as this service, so it is not repeated, and an empty origin adds no
    // server.
    if (!client_origin.empty() && client_origin != "/") {
        doc_["servers"].push_back(
            {{"url", std::string(client_origin)}, {"description", "MAIN_CLIENT_ORIGIN"}});
    }
    // Placeholders that fix the order of the output: ordered_json writes members in the order they
    // were added, so the tags come before the paths although text() fills them in last.
    doc_["tags"] = Json::array();
    doc_["paths"] = Json::object();
    Json meta = {{"type", "object"},
                 {"properties",
                  {{"code", {{"type", "integer"}}},
                   {"status", {{"type", "string"}}},
                   {"message", {{"type", "string"}}},
                   {"is_paginated", {{"type", "boolean"}}}}},
                 {"required", {"code", "status", "message", "is_paginated"}}};
    // Differs from Meta in pinning two members to constants: an error has the status kError and is
    // not paginated.
    Json error_meta = {{"type", "object"},
                       {"properties",
                        {{"code", {{"type", "integer"}}},
                         {"status", {{"const", api::msg::kError}}},
                         {"message", {{"type", "string"}}},
                         {"is_paginated", {{"const", false}}}}},
                       {"required", {"code", "status", "message", "is_paginated"}}};
    Json nullable_text = {{"type", Json::array({"string", "null"})}};
    Json paging = {{"type", "object"},
                   {"properties",
                    {{"total_data", {{"type", "integer"}}},
                     {"per_page", {{"type", "integer"}}},
                     {"current_page", {{"type", "integer"}}},
                     {"last_page", {{"type", "integer"}}},
                     {"from", {{"type", "integer"}}},
                     {"to", {{"type", "integer"}}},
                     {"next_page_url", nullable_text},
                     {"prev_page_url", nullable_text}}},
                   {"required",
                    {"total_data", "per_page", "current_page", "last_page", "from", "to",
                     "next_page_url", "prev_page_url"}}};
    // Null, but a failed list answers an empty page.
    Json no_page = {
        {"oneOf", Json::array({null_schema(),
                               {{"type", "array"}, {"maxItems", 0}, {"items", Json::object()}}})}};
    Json error_envelope = {
        {"type", "object"},
        {"properties",
         {{"meta", schema_ref("ErrorMeta")}, {"pagination", no_page}, {"data", null_schema()}}},
        {"required", {"meta", "pagination", "data"}},
        {"example", error_example(400, api::msg::kNotFound)}};
    // Assigned whole, so this has to come before record_answer adds its schemas. The four names
    // are then taken: a record of the same name but another shape gets a number.
    doc_["components"]["schemas"] = {{"Meta", meta},
                                     {"ErrorMeta", error_meta},
                                     {"PaginationDetails", paging},
                                     {"ErrorEnvelope", error_envelope}};
    // Builds one shared failure answer. The code goes into the example's meta, while the HTTP
    // status is set where the answer is referenced, so the two have to be kept in step by hand.
    auto failure = [](const char* description, int code, std::string_view message,
                      bool retry_after) {
        Json a = answer(description, schema_ref("ErrorEnvelope"));
        a["content"]["application/json"]["example"] = error_example(code, message);
        if (retry_after) a["headers"]["Retry-After"] = header_ref("Retry-After");
        return a;
    };
    // add_failures refers to these by name, so renaming one means changing its $ref there as well.
    doc_["components"]["responses"] = {
        {"Unauthorized",
         failure("No valid access token, or its login has ended (sign-out, refresh or a later "
                 "sign-in)",
                 401, "You are not authorized to access this resource.", false)},
        {"Forbidden",
         failure("Under an access policy (ACCESS_POLICY_FILE): the caller's role is not granted "
                 "this route",
                 403, "You are not allowed to access this resource.", false)},
        {"TooManyAttempts",
         failure("Too many attempts from this account or address: wait Retry-After seconds", 429,
                 "Too many attempts, try again later", true)},
        {"Busy", failure("A queue, the memory for bodies or the database is busy: try again after "
                         "Retry-After seconds",
                         503, "Server busy, try again later", true)}};
    // The keys are the names passed to header_ref. Retry-After is required here, which suits
    // answers that carry it without exception; a 503 of a route's own describes it separately.
    doc_["components"]["headers"] = {
        {"X-Request-Id",
         {{"description",
           "The request's id: the client's X-Request-Id when it is 1 to 128 characters of "
           "A-Za-z0-9._-, else a new one. It names the request in the service's log."},
          {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9._-]{1,128}$"}}}}},
        {"Retry-After",
         {{"description", "Seconds to wait before trying again."},
          {"required", true},
          {"schema", {{"type", "integer"}, {"minimum", 1}}}}},
        {"ETag",
         {{"description",
           "The body's version; send it in If-None-Match to get 304 while it "
           "stands."},
          {"schema", {{"type", "string"}}}}},
        {"Cache-Control",
         {{"description", "How long a cache may keep the answer."},
          {"schema", {{"type", "string"}}}}}};
    // Both names are used again in the security list that add() writes for guarded routes.
    doc_["components"]["securitySchemes"] = {
        {"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}},
        {"tokenQuery", {{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}}};
}

// Copies the tags in and writes the document. dump() throws if a text in it is not valid UTF-8.
std::string Document::text() {
    doc_["tags"] = tags_;
    return doc_.dump();
}

void Document::use_tag(const std::string& tag, std::string_view about) {
    // The first description given for a tag stands; later calls with the same tag change nothing.
    if (!tag_names_.insert(tag).second) return;
    tags_.push_back({{"name", tag}, {"description", std::string(about)}});
}

std::string Document::unique_operation_id(const std::string& name) {
    // The first use of a name keeps it and later ones are numbered from 2: list, list_2, list_3.
    // OpenAPI wants operation ids to be unique across the document.
    int seen = ++operation_ids_[name];
    return seen == 1 ? name : name + "_" + std::to_string(seen);
}

// Calls record_answer for embedded records, which in turn calls this for their embeds. The nesting
// must come to an end: a record that embedded itself would recurse without limit. The record
// pointer must be set for the two record kinds, as it is dereferenced unchecked.
Json Document::embed_schema(const api::EmbedShape& embed) {
    Json s;
    switch (embed.kind) {
        case api::EmbedKind::kText:
            s = {{"type", "string"}};
            break;
        case api::EmbedKind::kNull:
            return null_schema();
        case api::EmbedKind::kRecord:
            s = record_answer(*embed.record, api::Serves::kRead);
            break;
        case api::EmbedKind::kRecords:
            s = {{"type", "array"}, {"items", record_answer(*embed.record, api::Serves::kRead)}};
            break;
    }
    // A record is a bare $ref with no type to widen, so null is offered as a second alternative
    // and not through allow_null. The kind that is null by itself has already returned.
    if (embed.nullable) s = {{"oneOf", Json::array({std::move(s), null_schema()})}};
    return s;
}

// The record as `serves` answers write it: its fields, then the embeds of that answer; every
// member is always written.
Json Document::record_answer(const api::RecordShape& record, api::Serves serves) {
    std::vector<const api::EmbedField*> used;
    for (const auto& e : record.embeds) {
        if (e.used_by(serves)) used.push_back(&e);
    }
    // Named by the embeds it carries, so each answer's form has a schema of its own.
    std::string name = record.name;
    // With the embeds owner and photos, a record house becomes house_with_owner_photos; without
    // embeds it stays house.
    for (std::size_t i = 0; i < used.size(); ++i)
        name += (i == 0 ? "_with_" : "_") + std::string(used[i]->key);
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : record.fields) {
        if (!f.in_answer) continue;
        properties[std::string(f.key)] = answer_field_schema(f);
        required.push_back(std::string(f.key));
    }
    for (const auto* e : used) {
        std::string key(e->key);
        // An embed may have the key of a plain field. Its schema then replaces the field's, and
        // the key is not listed as required a second time.
        if (!properties.contains(key)) required.push_back(key);
        properties[key] = embed_schema(e->value);
    }
    Json schema = {{"type", "object"}, {"properties", properties}, {"required", required}};
    // Two records of one name that differ keep a schema each.
    auto& schemas = doc_["components"]["schemas"];
    // A schema equal to the one already under the plain name is shared through its reference. A
    // different one needs another name: the first clash on house gives house_1. Comparing whole
    // schemas works because embedded records were turned into references above.
    for (std::string taken = name; schemas.contains(taken);) {
        if (schemas[taken] == schema) return schema_ref(taken);
        taken = name + "_" + std::to_string(++name_clashes_[name]);
        if (!schemas.contains(taken)) name = taken;
    }
    schemas[name] = std::move(schema);
    return schema_ref(name);
}

void Document::describe_resource(Json& op, const api::DescribedHandler& handler,
                                 std::vector<ErrorText>& errors) {
    const api::ResourceShape& shape = *handler.shape;
    // These replace the row's name and the tag from the path, which add() has put in beforehand.
    op["summary"] = resource_summary(shape, handler.operation);
    op["description"] = resource_description(shape, handler.operation);
    op["tags"] = {std::string(shape.module)};
    use_tag(std::string(shape.module), shape.words.about);
    errors = resource_errors(shape, handler.operation);
    Json data = null_schema();
    Json pagination = null_schema();
    switch (handler.operation) {
        case api::Operation::kList: {
            // The path parameters are already in this array, so the list's own come after them.
            add_list_parameters(op["parameters"], shape);
            data = {{"type", "array"}, {"items", record_answer(shape.record, api::Serves::kList)}};
            if (shape.list_may_be_null) allow_null(data);
            pagination = schema_ref("PaginationDetails");
            break;
        }
        case api::Operation::kRead:
            data = record_answer(shape.record, api::Serves::kRead);
            break;
        case api::Operation::kCreate:
            op["requestBody"] = {{"content", body_content(shape.create, shape.create_file,
                                                          shape.create_file_required)},
                                 {"required", true}};
            // The row written is answered with its plain fields. Passing the record without embeds
            // also gives the schema its plain name, apart from the one that a read with embeds
            // uses.
            data = record_answer(api::RecordShape{shape.record.name, shape.record.fields, {}},
                                 api::Serves::kRead);
            break;
        case api::Operation::kUpdate:
            op["requestBody"] = {{"content", body_content(shape.input, shape.update_file,
                                                          shape.update_file_required)},
                                 {"required", true}};
            data = record_answer(api::RecordShape{shape.record.name, shape.record.fields, {}},
                                 api::Serves::kRead);
            break;
        case api::Operation::kFile:
            // An empty record leaves the file as the one property, and the required flag restricts
            // the body to multipart.
            op["requestBody"] = {
                {"content", body_content(api::RecordShape{}, shape.file_part, true)},
                {"required", true}};
            break;
        case api::Operation::kRemove:
            // Otherwise data stays null, as set before the switch.
            if (shape.delete_answers_row)
                data = record_answer(api::RecordShape{shape.record.name, shape.record.fields, {}},
                                     api::Serves::kRead);
            break;
    }
    op["responses"]["200"] = answer("Success", envelope(data, pagination));
}

void Document::describe_operation(Json& op, const api::OperationShape& shape,
                                  std::vector<ErrorText>& errors) {
    // An empty text leaves what add() set: the row's name remains as the summary.
    if (!shape.summary.empty()) op["summary"] = std::string(shape.summary);
    if (!shape.description.empty()) op["description"] = std::string(shape.description);
    for (auto text : shape.errors) errors.push_back({std::string(text)});
    if (shape.body) {
        // The file counts as optional here, so the JSON and urlencoded forms are offered too, even
        // when there is a file part.
        op["requestBody"] = {{"content", body_content(*shape.body, shape.file_part, false)},
                             {"required", true}};
        if (!shape.file_part.empty()) {
            op["description"] = op.value("description", "") + " " + upload_rule(shape.file_part);
            errors.push_back({storage::kBadExtension});
            errors.push_back({storage::kFileTooLarge});
        }
    }
    if (!shape.media_type.empty()) {
        // Not JSON: each listed type, as text (or the document's own JSON object).
        Json content = Json::object();
        // Takes the list apart at ", ": "text/html, application/json" gives one entry with a
        // string schema and one with an object schema, as the second type contains json. The
        // separator must be exactly a comma and a space, or the list is taken as one type.
        std::string_view types = shape.media_type;
        while (!types.empty()) {
            auto comma = types.find(", ");
            std::string type(types.substr(0, comma));
            content[type]["schema"] = type.find("json") != std::string::npos
                                          ? Json{{"type", "object"}}
                                          : Json{{"type", "string"}};
            types = comma == std::string_view::npos ? "" : types.substr(comma + 2);
        }
        op["responses"]["200"] = {{"description", "Success"},
                                  {"headers", {{"X-Request-Id", header_ref("X-Request-Id")}}},
                                  {"content", std::move(content)}};
        // The two answered from memory with a validator (see answer_cached).
        if (&shape == &kOpenApiShape || &shape == &kDocsAssetShape) {
            // The two shapes are told by their address, so a copy of either would not get these
            // headers. The set replaces the 200's headers, which is why it names X-Request-Id
            // again.
            Json validators = {{"X-Request-Id", header_ref("X-Request-Id")},
                               {"ETag", header_ref("ETag")},
                               {"Cache-Control", header_ref("Cache-Control")}};
            op["responses"]["200"]["headers"] = validators;
            op["responses"]["304"] = {{"description",
                                       "The client's copy, named by If-None-Match, "
                                       "is current"},
                                      {"headers", validators}};
        }
        // Nothing below applies: such an answer has neither an envelope nor a JSON record, and the
        // shape's statuses are not looked at.
        return;
    }
    Json data = shape.answer ? record_answer(*shape.answer, api::Serves::kRead) : null_schema();
    // Without the envelope the record itself is the body, as for /healthz and /readyz.
    Json schema = shape.enveloped ? envelope(data, null_schema()) : data;
    // All the statuses share one schema. Readiness lists 200 and 503, so both describe the same
    // body, and add_failures later extends the 503.
    for (int status : shape.statuses) {
        op["responses"][std::to_string(status)] =
            answer(status == 200 ? "Success" : "Unavailable", schema);
    }
}

// The answers besides success: 400 with its texts, 401 and 403 by the guard, 429 where
// attempts are counted, 503 busy everywhere.
void Document::add_failures(Json& op, const RouteRow& row, std::vector<ErrorText> errors,
                            bool throttled) {
    // Put in front so that it leads the examples; a resource that lists the same text already
    // loses its second copy in bad_request.
    if (std::string_view(row.path).find("/:id") != std::string_view::npos)
        errors.insert(errors.begin(), {api::msg::kInvalidId});
    // Any route refuses a body over its limit before it is read.
    errors.push_back({"request body too large"});
    // This reference points into op, and ordered_json keeps its members in a vector, so adding a
    // member to op would invalidate it. Below, just the responses themselves are changed.
    auto& responses = op["responses"];
    responses["400"] = bad_request(errors);
    if (row.guard != Guard::kNone)
        responses["401"] = {{"$ref", "#/components/responses/Unauthorized"}};
    // The role check belongs to this guard alone, so a route guarded by the token by itself gets a
    // 401 but no 403.
    if (row.guard == Guard::kLoginRecord)
        responses["403"] = {{"$ref", "#/components/responses/Forbidden"}};
    if (throttled) responses["429"] = {{"$ref", "#/components/responses/TooManyAttempts"}};
    if (responses.contains("503")) {
        // The route's own 503 (readiness), or busy like every route.
        Json& own = responses["503"];
        Json& schema = own["content"]["application/json"]["schema"];
        // The right side copies the old schema before it is overwritten, so the route's own body
        // becomes the first alternative and the error envelope the second.
        schema = {{"oneOf", Json::array({schema, schema_ref("ErrorEnvelope")})}};
        // Written out here and not taken from the shared header, which is marked required: the
        // route's own 503 may come without it.
        own["headers"]["Retry-After"] = {{"description", "Sent when busy: seconds to wait."},
                                         {"schema", {{"type", "integer"}, {"minimum", 1}}}};
    } else {
        responses["503"] = {{"$ref", "#/components/responses/Busy"}};
    }
}

// Puts defaults from the row into the operation first, lets the handler's declaration replace or
// extend them, and adds failures and security last, since those depend on the responses and errors
// collected before.
void Document::add(const RouteRow& row) {
    std::vector<std::string> path_parameters;
    std::string path = document_path(row.path, path_parameters);
    std::string method(row.method);
    // OpenAPI names the methods of a path in lower case. The cast matters because tolower is
    // undefined for negative char values.
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Json op;
    // Finds the declaration by the exact type stored in the handler. A described handler wrapped
    // in some other callable gives null here and is documented as a bare success.
    const auto* operation = row.handler.target<api::DescribedOperation>();
    std::string id = row.name;
    if (operation && !operation->shape->operation_id.empty())
        id = std::string(operation->shape->operation_id);
    op["operationId"] = unique_operation_id(id);
    op["summary"] = row.name;
    std::string_view p(row.path);
    bool in_api = p.starts_with("/api/v1/");
    // Eight is the length of "/api/v1/": "/api/v1/houses/:id" leaves "houses/:id" and so the tag
    // houses. Paths outside it go to operations. The path must not be empty, or substr(1) throws.
    std::string_view first = in_api ? p.substr(8) : p.substr(1);
    std::string tag = in_api ? std::string(first.substr(0, first.find('/'))) : "operations";
    op["tags"] = {tag};
    // Made an array before the handler is described, because add_list_parameters appends to it; if
    // it is still empty at the end it is removed again.
    op["parameters"] = Json::array();
    for (const auto& name : path_parameters) op["parameters"].push_back(path_parameter(name));
    std::vector<ErrorText> errors;
    bool throttled = false;
    if (auto* described = row.handler.target<api::DescribedHandler>()) {
        describe_resource(op, *described, errors);
    } else if (operation) {
        describe_operation(op, *operation->shape, errors);
        throttled = operation->shape->throttled;
    } else {
        op["responses"]["200"] = {{"description", "Success"}};
    }
    // Gives the tags of the fixed groups their description. The tag of a resource has been
    // registered by describe_resource, with the resource's own words.
    for (const auto& [name, about] : kGroups) {
        if (name == tag) use_tag(tag, about);
    }
    add_failures(op, row, std::move(errors), throttled);
    if (row.guard != Guard::kNone) {
        // Two entries in the list are alternatives: the token may come as a bearer header or as
        // the query parameter, and one of them is enough.
        op["security"] =
            Json::array({{{"bearerAuth", Json::array()}}, {{"tokenQuery", Json::array()}}});
        op["x-guard"] = row.guard == Guard::kToken ? "token" : "login_record";
    } else {
        op["security"] = Json::array();  // open to anyone
    }
    if (op["parameters"].empty()) op.erase("parameters");
    // Methods of one path gather under the same key. A second row with the same path and method
    // would replace the first.
    doc_["paths"][path][method] = std::move(op);
}

}  // namespace

// Builds the whole text anew at each call; OpenApiSource is what keeps it from being rebuilt.
std::string openapi_document(std::span<const RouteRow> routes, std::string_view client_origin) {
    Document document(client_origin);
    for (const auto& row : routes) document.add(row);
    return document.text();
}

const api::OperationShape kOpenApiShape = {
    .body = std::nullopt,
    .description =
        "This document: OpenAPI 3.1, built from the route table's declarations. It "
        "carries an ETag; a request whose If-None-Match names it answers 304.",
    .summary = "The API document",
    .media_type = "application/json",
};

// Works on copies of the rows, so dropping the handlers here leaves the router's own untouched. It
// takes no lock and must be finished before body() can be called from a request.
void OpenApiSource::describe(std::span<const RouteRow> routes, std::string client_origin) {
    rows_.assign(routes.begin(), routes.end());
    client_origin_ = std::move(client_origin);
    // Only the declarations are read; the handlers are let go (this source's own route would
    // otherwise hold itself).
    for (auto& row : rows_) {
        if (auto* operation = row.handler.target<api::DescribedOperation>()) {
            // Clears the callable and what it holds, but leaves the object in place, so that
            // Document::add still finds the type and its shape.
            operation->run = nullptr;
        } else if (auto* described = row.handler.target<api::DescribedHandler>()) {
            described->run = nullptr;
        } else {
            // Nothing in it describes the route. Document::add finds no declaration in an empty
            // handler and falls back to the bare success answer.
            row.handler = nullptr;
        }
    }
}

const CachedBody& OpenApiSource::body() {
    // Requests that arrive during the build wait for it and then share the result. If the build
    // throws, the flag stays unset and the next request tries again; the rows are still there, as
    // they are cleared last.
    std::call_once(built_, [this] {
        body_ =
            cached_body("application/json; charset=utf-8", openapi_document(rows_, client_origin_));
        rows_.clear();
    });
    // The body is not changed after the build, so the reference stays good as long as the source
    // lives.
    return body_;
}

http::Handler serve_openapi(std::shared_ptr<OpenApiSource> source) {
    // The handler shares ownership of the source, so the route can be registered before describe()
    // is given the table that contains it. The first request pays for the build.
    return [source = std::move(source)](http::Context& ctx) {
        // Kept, but asked again each time: a new version of the service changes it.
        answer_cached(ctx, source->body(), "no-cache");
    };
}

}  // namespace lw::ops
