#pragma once
// PUT :id that replaces a row's stored file: the id, the file part, the row, the upload, then
// the column. The row is looked up before anything is stored, so a missing row leaves no file.
#include "api/entity.hpp"
#include "api/upload_step.hpp"
#include "http/envelope.hpp"

namespace lw::api {

// The path identifier, or the "Invalid ID format" answer.
std::optional<std::int64_t> read_id(http::Context& ctx);

// The column that holds `member` in the row's description.
template <class Row>
std::string_view column_named(std::string Row::*member) {
    for (const auto& f : Table<Row>::fields) {
        auto held = std::get_if<std::string Row::*>(&f.member);
        if (held && *held == member) return f.column;
    }
    return {};
}

// One statement, outside any transaction: no database work waits on the upload.
template <class Row>
Status write_address(std::int64_t id, std::string Row::*member, const std::string& address) {
    store::Database* db = store::model();
    if (!db) return fail(msg::kUpdateFailed);
    store::Query target(Table<Row>::name);
    target.where("id = ?", {Value{id}});
    auto written = db->run(target.update_sql({{column_named(member), Value{address}}}));
    if (!written) return fail(msg::kUpdateFailed);
    return {};
}

template <class Row>
http::Handler file_route(UploadStep<Row> step) {
    return [step](http::Context& ctx) {
        auto id = read_id(ctx);
        if (!id) return;
        auto form = http::read_multipart(ctx.request);
        if (!form) return http::answer_error(ctx, form.error());
        auto file = form->file(step.file_part);
        if (!file) return http::answer_error(ctx, file.error());
        auto row = get_by_id<Row>(*id);
        if (!row) return http::answer_error(ctx, row.error());
        auto address = storage::SwitchUpload(**file, step.folder(*row));
        if (!address) return http::answer_error(ctx, address.error());
        if (Status written = write_address(*id, step.address, *address); !written)
            return http::answer_error(ctx, written.error());
        http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kUpdated, false);
    };
}

}  // namespace lw::api
