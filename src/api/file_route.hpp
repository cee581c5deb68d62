#pragma once
// PUT :id that replaces a row's stored file: the id, the file part, the row, the upload, then
// the column. The row is looked up before anything is stored, so a missing row leaves no file.
#include "api/blocking_step.hpp"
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
Awaitable<Status> co_write_address(std::int64_t id, std::string Row::*member,
                                   const std::string& address, std::string_view request_id) {
    store::Database* db = store::model();
    if (!db) co_return fail(msg::kUpdateFailed);
    store::Query target(Table<Row>::name);
    target.where("id = ?", {Value{id}});
    const store::Sql update = target.update_sql({{column_named(member), Value{address}}});
    auto written = co_await db->co_run(update, request_id);
    if (!written) co_return fail(msg::kUpdateFailed);
    co_return Status{};
}

// Awaited on the I/O thread; the upload runs on the pool for outgoing calls.
template <class Row>
http::Handler file_route(UploadStep<Row> step) {
    return http::AwaitingStep{[step](http::Context& ctx) -> Awaitable<void> {
        auto id = read_id(ctx);
        if (!id) co_return;
        auto form = http::read_multipart(ctx.request);
        if (!form) co_return http::answer_error(ctx, form.error());
        auto file = form->file(step.file_part);
        if (!file) co_return http::answer_error(ctx, file.error());
        auto row = co_await co_get_by_id<Row>(*id, ctx.request.id);
        if (!row) co_return http::answer_error(ctx, row.error());
        Result<std::string> address = fail(msg::kUpdateFailed);
        std::function<Status()> upload = [&] {
            address = storage::SwitchUpload(**file, step.folder(*row));
            return Status{};
        };
        if (!co_await co_blocking_step(ctx, std::move(upload), http::Work::kOutgoing)) co_return;
        if (!address) co_return http::answer_error(ctx, address.error());
        auto written = co_await co_write_address(*id, step.address, *address, ctx.request.id);
        if (!written) co_return http::answer_error(ctx, written.error());
        http::SuccesResponses(ctx, 200, msg::kSuccess, msg::kUpdated, false);
    }};
}

}  // namespace lw::api
