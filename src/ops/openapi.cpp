#include "ops/openapi.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/resource_description.hpp"

namespace lw::ops {

namespace {

using Json = nlohmann::ordered_json;

Json schema_ref(const std::string& schema) {
    return {{"$ref", "#/components/schemas/" + schema}};
}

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

void allow_null(Json& s) {
    s["type"] = Json::array({s["type"], "null"});
}

constexpr const char* kRfc3339 =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))";
constexpr const char* kRequestDate = R"(\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}([.,]\d{1,9})?)";

// A body's date-time text in the form its reader takes. A text read later by the resource's
// rule may be empty; so may a form's instant (the zero date-time).
Json date_input_schema(api::DateForm form, bool form_body) {
    std::string accepted, text, example = "2024-05-01 10:00:00";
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
    std::string pattern = empty_allowed ? "^(|" + accepted + ")$" : "^(" + accepted + ")$";
    return {{"type", "string"}, {"pattern", pattern}, {"description", text}, {"example", example}};
}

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
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : record.fields) {
        if (f.managed) continue;
        std::string key(form_keys ? f.form_key : f.key);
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
    if (!required.empty()) schema["required"] = required;
    return schema;
}

// "/a/:id/*rest" -> "/a/{id}/{rest}", with the names of the path parameters.
std::string document_path(std::string_view pattern, std::vector<std::string>& parameters) {
    std::string out;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        auto slash = pattern.find('/', start);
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
    Json multipart = input_schema(record, true);
    if (!file_part.empty()) {
        multipart["properties"][std::string(file_part)] = {{"type", "string"},
                                                           {"format", "binary"}};
        if (file_required) multipart["required"].push_back(std::string(file_part));
    }
    if (file_required) return {{"multipart/form-data", {{"schema", multipart}}}};
    return {{"application/json", {{"schema", input_schema(record, false)}}},
            {"application/x-www-form-urlencoded", {{"schema", input_schema(record, true)}}},
            {"multipart/form-data", {{"schema", multipart}}}};
}

// The envelope with its `data` and `pagination`.
Json envelope(Json data, Json pagination) {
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

Json answer(const std::string& description, Json schema) {
    return {{"description", description},
            {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

class Document {
  public:
    Document();
    void add(const RouteRow& row);
    std::string text() const { return doc_.dump(); }

  private:
    std::string unique_operation_id(const std::string& name);
    void describe_resource(Json& op, const api::DescribedHandler& handler);
    void describe_operation(Json& op, const api::OperationShape& shape);
    Json record_answer(const api::RecordShape& record, api::Serves serves);
    Json embed_schema(const api::EmbedShape& embed);

    Json doc_;
    std::map<std::string, int> operation_ids_;
    std::map<std::string, int> name_clashes_;
};

Document::Document() {
    doc_["openapi"] = "3.1.0";
    doc_["info"] = {{"title", "Lodgeway API"},
                    {"version", "1"},
                    {"description",
                     "Property-rental JSON API. Answers under /api/v1/ come in "
                     "the envelope: meta, pagination, data."}};
    doc_["paths"] = Json::object();
    Json meta = {{"type", "object"},
                 {"properties",
                  {{"code", {{"type", "integer"}}},
                   {"status", {{"type", "string"}}},
                   {"message", {{"type", "string"}}},
                   {"is_paginated", {{"type", "boolean"}}}}},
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
    // A refusal has no page; a failed list answers an empty one.
    Json no_page = {{"type", Json::array({"null", "array"})}, {"maxItems", 0}};
    doc_["components"]["schemas"] = {{"Meta", meta},
                                     {"PaginationDetails", paging},
                                     {"ErrorEnvelope", envelope(null_schema(), no_page)}};
    doc_["components"]["securitySchemes"] = {
        {"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}},
        {"tokenQuery", {{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}}};
}

std::string Document::unique_operation_id(const std::string& name) {
    int seen = ++operation_ids_[name];
    return seen == 1 ? name : name + "_" + std::to_string(seen);
}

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
        if (!properties.contains(key)) required.push_back(key);
        properties[key] = embed_schema(e->value);
    }
    Json schema = {{"type", "object"}, {"properties", properties}, {"required", required}};
    // Two records of one name that differ keep a schema each.
    auto& schemas = doc_["components"]["schemas"];
    for (std::string taken = name; schemas.contains(taken);) {
        if (schemas[taken] == schema) return schema_ref(taken);
        taken = name + "_" + std::to_string(++name_clashes_[name]);
        if (!schemas.contains(taken)) name = taken;
    }
    schemas[name] = std::move(schema);
    return schema_ref(name);
}

void Document::describe_resource(Json& op, const api::DescribedHandler& handler) {
    const api::ResourceShape& shape = *handler.shape;
    op["tags"] = {std::string(shape.module)};
    Json data = null_schema();
    Json pagination = null_schema();
    switch (handler.operation) {
        case api::Operation::kList: {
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
            op["requestBody"] = {
                {"content", body_content(api::RecordShape{}, shape.file_part, true)},
                {"required", true}};
            break;
        case api::Operation::kRemove:
            if (shape.delete_answers_row)
                data = record_answer(api::RecordShape{shape.record.name, shape.record.fields, {}},
                                     api::Serves::kRead);
            break;
    }
    op["responses"]["200"] = answer("Success", envelope(data, pagination));
}

void Document::describe_operation(Json& op, const api::OperationShape& shape) {
    if (!shape.description.empty()) op["description"] = std::string(shape.description);
    if (shape.body) {
        op["requestBody"] = {{"content", body_content(*shape.body, shape.file_part, false)},
                             {"required", true}};
    }
    Json data = shape.answer ? record_answer(*shape.answer, api::Serves::kRead) : null_schema();
    Json schema = shape.enveloped ? envelope(data, null_schema()) : data;
    for (int status : shape.statuses) {
        op["responses"][std::to_string(status)] =
            answer(status == 200 ? "Success" : "Unavailable", schema);
    }
}

void Document::add(const RouteRow& row) {
    std::vector<std::string> path_parameters;
    std::string path = document_path(row.path, path_parameters);
    std::string method(row.method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Json op;
    const auto* operation = row.handler.target<api::DescribedOperation>();
    std::string id = row.name;
    if (operation && !operation->shape->operation_id.empty())
        id = std::string(operation->shape->operation_id);
    op["operationId"] = unique_operation_id(id);
    op["summary"] = row.name;
    std::string_view p(row.path);
    bool in_api = p.starts_with("/api/v1/");
    std::string_view first = in_api ? p.substr(8) : p.substr(1);
    op["tags"] = {in_api ? std::string(first.substr(0, first.find('/'))) : "operations"};
    op["parameters"] = Json::array();
    for (const auto& name : path_parameters) op["parameters"].push_back(path_parameter(name));
    if (auto* described = row.handler.target<api::DescribedHandler>()) {
        describe_resource(op, *described);
    } else if (operation) {
        describe_operation(op, *operation->shape);
    } else {
        op["responses"]["200"] = {{"description", "Success"}};
    }
    if (in_api)
        op["responses"]["default"] = answer("Refused or failed", schema_ref("ErrorEnvelope"));
    if (row.guard != Guard::kNone) {
        op["security"] =
            Json::array({{{"bearerAuth", Json::array()}}, {{"tokenQuery", Json::array()}}});
        op["x-guard"] = row.guard == Guard::kToken ? "token" : "login_record";
        op["responses"]["401"] = answer("No valid access token", schema_ref("ErrorEnvelope"));
    }
    if (op["parameters"].empty()) op.erase("parameters");
    doc_["paths"][path][method] = std::move(op);
}

}  // namespace

std::string openapi_document(std::span<const RouteRow> routes) {
    Document document;
    for (const auto& row : routes) document.add(row);
    return document.text();
}

void OpenApiSource::describe(std::span<const RouteRow> routes) {
    rows_.assign(routes.begin(), routes.end());
    // Only declared handlers are read; the others are let go (this source's own route would
    // otherwise hold itself).
    for (auto& row : rows_) {
        if (!row.handler.target<api::DescribedOperation>() &&
            !row.handler.target<api::DescribedHandler>())
            row.handler = nullptr;
    }
}

const std::string& OpenApiSource::document() {
    std::call_once(built_, [this] {
        document_ = openapi_document(rows_);
        rows_.clear();
    });
    return document_;
}

http::Handler serve_openapi(std::shared_ptr<OpenApiSource> source) {
    return [source = std::move(source)](http::Context& ctx) {
        ctx.response.text(200, "application/json; charset=utf-8", source->document());
    };
}

}  // namespace lw::ops
