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

Json column_schema(store::ColumnType type, bool nullable) {
    using store::ColumnType;
    Json s;
    switch (type) {
        case ColumnType::kKey:
        case ColumnType::kUKey:
        case ColumnType::kInt:
        case ColumnType::kUInt:
        case ColumnType::kSmall:
            s = {{"type", "integer"}, {"format", "int64"}};
            break;
        case ColumnType::kNum:
            s = {{"type", "number"}};
            break;
        case ColumnType::kFlag:
            s = {{"type", "boolean"}};
            break;
        case ColumnType::kTime:
            s = {{"type", "string"}, {"format", "date-time"}};
            break;
        default:
            s = {{"type", "string"}};
    }
    if (nullable) s["type"] = Json::array({s["type"], "null"});
    return s;
}

// The record as JSON answers carry it (answer = true) or as a body binds it.
Json record_schema(const api::RecordShape& record, bool answer, bool form_keys) {
    Json properties = Json::object();
    for (const auto& f : record.fields) {
        if (answer && !f.in_answer) continue;
        properties[std::string(form_keys ? f.form_key : f.key)] = column_schema(f.type, f.nullable);
    }
    return {{"type", "object"}, {"properties", properties}};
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

Json body_content(const api::RecordShape& record, std::string_view file_part) {
    Json form = record_schema(record, false, true);
    Json multipart = form;
    if (!file_part.empty()) {
        multipart["properties"][std::string(file_part)] = {{"type", "string"},
                                                           {"format", "binary"}};
    }
    return {{"application/json", {{"schema", record_schema(record, false, false)}}},
            {"application/x-www-form-urlencoded", {{"schema", form}}},
            {"multipart/form-data", {{"schema", multipart}}}};
}

Json any_body() {
    Json object = {{"type", "object"}};
    return {{"content",
             {{"application/json", {{"schema", object}}},
              {"application/x-www-form-urlencoded", {{"schema", object}}}}}};
}

// The envelope whose data is `data`.
Json envelope(Json data) {
    return {{"allOf",
             Json::array({schema_ref("Envelope"),
                          {{"type", "object"}, {"properties", {{"data", std::move(data)}}}}})}};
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
    std::string record_reference(const api::RecordShape& record);

    Json doc_;
    std::map<std::string, int> operation_ids_;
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
                     {"prev_page_url", nullable_text}}}};
    Json pagination = {{"oneOf", Json::array({schema_ref("PaginationDetails"),
                                              {{"type", "array"}, {"maxItems", 0}},
                                              {{"type", "null"}}})}};
    Json envelope_schema = {
        {"type", "object"},
        {"properties",
         {{"meta", schema_ref("Meta")}, {"pagination", pagination}, {"data", Json::object()}}},
        {"required", {"meta", "pagination", "data"}}};
    doc_["components"]["schemas"] = {{"Meta", meta},
                                     {"PaginationDetails", paging},
                                     {"Envelope", envelope_schema},
                                     {"ErrorEnvelope", envelope({{"type", "null"}})}};
    doc_["components"]["securitySchemes"] = {
        {"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}},
        {"tokenQuery", {{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}}};
}

std::string Document::unique_operation_id(const std::string& name) {
    int seen = ++operation_ids_[name];
    return seen == 1 ? name : name + "_" + std::to_string(seen);
}

std::string Document::record_reference(const api::RecordShape& record) {
    auto& schemas = doc_["components"]["schemas"];
    if (!schemas.contains(record.name)) schemas[record.name] = record_schema(record, true, false);
    return record.name;
}

void Document::describe_resource(Json& op, const api::DescribedHandler& handler) {
    const api::ResourceShape& shape = *handler.shape;
    op["tags"] = {std::string(shape.module)};
    Json record = schema_ref(record_reference(shape.record));
    Json data = record;
    switch (handler.operation) {
        case api::Operation::kList:
            add_list_parameters(op["parameters"], shape);
            data = {{"oneOf",
                     Json::array({{{"type", "array"}, {"items", record}}, {{"type", "null"}}})}};
            break;
        case api::Operation::kCreate:
            op["requestBody"] = {{"content", body_content(shape.create, shape.create_file)}};
            break;
        case api::Operation::kUpdate:
            op["requestBody"] = {{"content", body_content(shape.input, shape.update_file)}};
            break;
        case api::Operation::kFile:
            op["requestBody"] = {{"content",
                                  {{"multipart/form-data",
                                    {{"schema",
                                      {{"type", "object"},
                                       {"properties",
                                        {{std::string(shape.file_part),
                                          {{"type", "string"}, {"format", "binary"}}}}},
                                       {"required", {std::string(shape.file_part)}}}}}}}},
                                 {"required", true}};
            break;
        case api::Operation::kRemove:
            data = {{"oneOf", Json::array({record, {{"type", "null"}}})}};
            break;
        case api::Operation::kRead:
            break;
    }
    op["responses"]["200"] = answer("Success", envelope(data));
}

void Document::add(const RouteRow& row) {
    std::vector<std::string> path_parameters;
    std::string path = document_path(row.path, path_parameters);
    std::string method(row.method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Json op;
    op["operationId"] = unique_operation_id(row.name);
    op["summary"] = row.name;
    std::string_view p(row.path);
    bool in_api = p.starts_with("/api/v1/");
    std::string_view first = in_api ? p.substr(8) : p.substr(1);
    op["tags"] = {in_api ? std::string(first.substr(0, first.find('/'))) : "operations"};
    op["parameters"] = Json::array();
    for (const auto& name : path_parameters) op["parameters"].push_back(path_parameter(name));
    if (auto* described = row.handler.target<api::DescribedHandler>()) {
        describe_resource(op, *described);
    } else {
        if (method == "post" || method == "put") op["requestBody"] = any_body();
        op["responses"]["200"] =
            in_api ? answer("Success", schema_ref("Envelope")) : Json{{"description", "Success"}};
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

http::Handler serve_openapi(std::shared_ptr<const std::string> document) {
    return [document = std::move(document)](http::Context& ctx) {
        ctx.response.text(200, "application/json; charset=utf-8", *document);
    };
}

}  // namespace lw::ops
