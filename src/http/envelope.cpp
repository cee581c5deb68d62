#include "http/envelope.hpp"

#include "json/writer.hpp"

namespace lw::http {

namespace {

void write(Context& ctx, int http_status, std::string body) {
    ctx.response.status = http_status;
    ctx.response.set_header("Content-Type", "application/json; charset=utf-8");
    ctx.response.body = std::move(body);
    ctx.response.file_path.clear();
}

}  // namespace

std::string envelope_json(int code, std::string_view status, std::string_view message,
                          bool is_paginated, std::string_view pagination, std::string_view data) {
    json::Writer w;
    w.begin_object().key("meta").begin_object();
    w.key("code").number(code);
    w.key("status").string(status);
    w.key("message").string(message);
    w.key("is_paginated").boolean(is_paginated);
    w.end_object();
    w.key("pagination").raw(pagination.empty() ? kNull : pagination);
    w.key("data").raw(data.empty() ? kNull : data);
    w.end_object();
    return w.take();
}

int error_http_status(int code) {
    return code == 401 || code == 403 || code == 449 ? code : 400;
}

void SuccesResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                     bool is_paginated, std::string_view pagination, std::string_view data) {
    write(ctx, 200, envelope_json(code, status, message, is_paginated, pagination, data));
}

void ErrorResponses(Context& ctx, int code, std::string_view status, std::string_view message,
                    bool is_paginated, std::string_view pagination, std::string_view data) {
    write(ctx, error_http_status(code),
          envelope_json(code, status, message, is_paginated, pagination, data));
}

void answer_error(Context& ctx, std::string_view message) {
    ErrorResponses(ctx, 400, "Error", message, false);
}

}  // namespace lw::http
