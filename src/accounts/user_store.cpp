#include "accounts/user_store.hpp"

#include <charconv>

#include "api/messages.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"

namespace lw::accounts {

namespace api_msg = api::msg;
using store::Value;

const std::string& user_columns() {
    static const std::string columns = [] {
        std::string out;
        for (const auto& f : store::Table<GetUser>::fields) {
            if (f.column == "deleted_at") continue;
            out += (out.empty() ? "users." : ", users.") + std::string(f.column);
        }
        return out;
    }();
    return columns;
}

namespace {

constexpr const char* kStoreResetCode =
    "UPDATE users SET verification_code_password = ?, verification_token_date_pass = ? "
    "WHERE email = ? AND deleted_at IS NULL";

// An optional sign, then digits, within the signed 64-bit range.
bool is_whole_int64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // from_chars takes '-' but not '+'; the range check is all that is left to do.
    std::string_view signed_text = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto res = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    return res.ec == std::errc() && res.ptr == signed_text.data() + signed_text.size();
}

// A live user by `condition`, read into GetUser: the first row by `order`, then the lowest id,
// so the same identifier always finds the same account.
Result<GetUser> find_user(const std::string& condition, std::vector<Value> values,
                          const std::string& order = {}, std::vector<Value> order_values = {}) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kReadFailed);
    store::Query query("users");
    query.select(user_columns())
        .where(condition, std::move(values))
        .where("users.deleted_at IS NULL")
        .order(order.empty() ? "users.id" : order + ", users.id", std::move(order_values))
        .limit(1);
    auto rows = db->run(query.select_sql(db->dialect()));
    if (!rows) return fail(api_msg::kReadFailed);
    if (rows->rows.empty()) return fail(api_msg::kNotFound);
    return store::read_record<GetUser>(rows->rows.front());
}

}  // namespace

std::string normalize_identifier(const std::string& identifier) {
    if (identifier.empty() || !is_whole_int64(identifier)) return identifier;
    if (identifier.front() == '0') return "+62" + identifier.substr(1);
    if (identifier.starts_with("62")) return "+62" + identifier.substr(2);
    return identifier;
}

Result<store::UserTables> GetUserById(std::uint64_t id) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kReadFailed);
    auto rows = db->run(store::table_query<store::UserTables>()
                            .where("users.id = ?", {Value{id}})
                            .limit(1)
                            .select_sql(db->dialect()));
    if (!rows) return fail(api_msg::kReadFailed);
    if (rows->rows.empty()) return store::UserTables{};
    return store::read_record<store::UserTables>(rows->rows.front());
}

Result<GetUser> GetUserByEmailOrPhone(const std::string& identifier) {
    std::string normalized = normalize_identifier(identifier);
    // `no_hp` is free text and may hold somebody else's address: an e-mail match wins.
    return find_user("users.email = ? OR users.no_hp = ?", {Value{normalized}, Value{normalized}},
                     "CASE WHEN users.email = ? THEN 0 ELSE 1 END", {Value{normalized}});
}

Result<GetUser> FindUserByEmail(const std::string& email) {
    return find_user("users.email = ?", {Value{email}});
}

Result<std::optional<store::UserTables>> GetUserByOnlyEmailTempPass(const std::string& google_uid,
                                                                    const std::string&) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kReadFailed);
    auto rows = db->run(store::table_query<store::UserTables>()
                            .where("users.google_uid = ?", {Value{google_uid}})
                            .order("users.id")
                            .limit(1)
                            .select_sql(db->dialect()));
    if (!rows) return Error{rows.error()};
    if (rows->rows.empty()) return std::optional<store::UserTables>{};
    return std::optional(store::read_record<store::UserTables>(rows->rows.front()));
}

Result<store::UserTables> InsertUser(store::UserTables user) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kCreateFailed);
    user.id = 0;  // the database assigns it
    if (!store::insert_record(*db, user)) return fail(api_msg::kCreateFailed);
    return user;
}

Status UpdateTokenResetPassword(const std::string& email, const std::string& code) {
    store::Database* db = store::model();
    if (!db) return fail(api_msg::kUpdateFailed);
    store::Transaction tx = db->begin();
    auto updated = tx.run({kStoreResetCode, {Value{code}, Value{now()}, Value{email}}});
    if (!updated) {
        tx.rollback();
        return Error{updated.error()};
    }
    if (updated->affected == 0) {
        tx.rollback();
        return fail(api_msg::kNotFound);
    }
    return tx.commit();
}

}  // namespace lw::accounts
