/*
 * Describes the database tables as plain structs, each paired with a Table specialisation whose
 * fields array ties columns to members. The generic code in record_ops.hpp walks that array to
 * build the select list, fill a record from a row, write JSON and insert. Rows are read by
 * position in the array's order, so a new column needs both a member and an entry. On insert,
 * members that are not optional are written even when unset, as 0 or an empty string; empty
 * optional ones are left out, take the column's default and are read back.
 */
#pragma once
// The fifteen tables, one record each, in the order the migration creates them.
#include "store/record.hpp"

namespace lw::store {

// ---- accounts ----

struct UserTables {
    // Stays 0 until co_insert_record() stores the key the database chose; a value set beforehand
    // is not sent.
    std::uint64_t id = 0;
    std::string email;
    std::int64_t email_verified = 0;
    std::string alamat;
    std::string verification_code_email;
    std::string verification_code_password;
    std::optional<Instant> verification_token_date_pass;
    // Read with the row like other columns but marked kNoJson, so write_members() leaves it out,
    // as it does verification_code_password.
    std::string password;
    std::string nama;
    std::string no_hp;
    std::string photo;
    // Optional because of its unique index: many rows may hold NULL, but just one could hold an
    // empty string.
    std::optional<std::string> google_uid;
    std::int64_t akses_level_id = 0;
    std::string token_c2_s;
    std::string token_s2_s;
    // Left empty on insert, it is set by the database and read back into the record. On MySQL this
    // takes a transaction with a second read, since the insert itself reports only the new key.
    std::optional<Instant> created_at;
    // The default works on insert alone; a later update has to write this column itself.
    std::optional<Instant> updated_at;
    // table_query() selects rows where this is NULL, so setting a time hides the account without
    // removing the row.
    std::optional<Instant> deleted_at;
};

// An insert with the optional members empty binds twelve columns and gets back "id,
// verification_token_date_pass, google_uid, created_at, updated_at, deleted_at".
template <>
struct Table<UserTables> {
    using R = UserTables;
    static constexpr std::string_view name = "users";
    // Found by soft_deleted() through a requires check; the other tables here have no such member
    // and get no extra condition.
    static constexpr bool soft_delete = true;
    // Entries are positional: column, type, member, flags, form key, index name. The {} before an
    // index name keeps the form key empty; without it "uni_users_email" would become the form key.
    // Where a form key is given, as with Token_C2S, JSON output still uses the column name.
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kUKey, &R::id},
        {"email", ColumnType::kStr, &R::email, kUnique | kOneLine, {}, "uni_users_email"},
        {"email_verified", ColumnType::kInt, &R::email_verified},
        {"alamat", ColumnType::kText, &R::alamat},
        {"verification_code_email", ColumnType::kStr, &R::verification_code_email},
        {"verification_code_password", ColumnType::kStr, &R::verification_code_password, kNoJson},
        {"verification_token_date_pass", ColumnType::kTime, &R::verification_token_date_pass},
        {"password", ColumnType::kText, &R::password, kNoJson},
        {"nama", ColumnType::kStr, &R::nama},
        {"no_hp", ColumnType::kStr, &R::no_hp},
        {"photo", ColumnType::kText, &R::photo},
        {"google_uid",
         ColumnType::kText,
         &R::google_uid,
         kUnique | kBounded,
         {},
         "uni_login_google_uid"},
        {"akses_level_id", ColumnType::kInt, &R::akses_level_id},
        {"token_c2_s", ColumnType::kText, &R::token_c2_s, 0, "Token_C2S"},
        {"token_s2_s", ColumnType::kText, &R::token_s2_s, 0, "Token_S2S"},
        {"created_at", ColumnType::kTime, &R::created_at, kDefaultNow},
        {"updated_at", ColumnType::kTime, &R::updated_at, kDefaultNow},
        {"deleted_at", ColumnType::kTime, &R::deleted_at, kIndexed, {}, "idx_users_deleted_at"},
    };
};

// No member is optional, so the database chooses the key alone. On MySQL an insert then needs
// neither the transaction nor the second read.
struct AuthTables {
    std::uint64_t id = 0;
    // kNotNull rejects NULL, not zero: an unset user_id is written as 0.
    std::uint64_t user_id = 0;
    std::string auth_uuid;
    std::int64_t expires_in = 0;
};

template <>
struct Table<AuthTables> {
    using R = AuthTables;
    static constexpr std::string_view name = "login_auths";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kUKey, &R::id},
        {"user_id", ColumnType::kUInt, &R::user_id, kNotNull},
        {"auth_uuid", ColumnType::kStr, &R::auth_uuid, kNotNull},
        {"expires_in", ColumnType::kInt, &R::expires_in},
    };
};

struct AksesLevelTables {
    std::int64_t id = 0;
    // Signed here, while users.id is unsigned, so comparing the two needs a conversion.
    std::int64_t user_id = 0;
    std::int64_t role_id = 0;
    // A 64-bit member for a small integer column. fits_columns() measures text only, so the value
    // has to be within the column's range when it is set.
    std::int64_t tipe_akses = 0;
    std::int64_t created_by = 0;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<AksesLevelTables> {
    using R = AksesLevelTables;
    static constexpr std::string_view name = "akses_level";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"user_id", ColumnType::kInt, &R::user_id, kNotNull},
        {"role_id", ColumnType::kInt, &R::role_id, kNotNull},
        {"tipe_akses", ColumnType::kSmall, &R::tipe_akses},
        {"created_by", ColumnType::kInt, &R::created_by},
        {"created_at", ColumnType::kTime, &R::created_at, kDefaultNow},
        {"updated_at", ColumnType::kTime, &R::updated_at, kDefaultNow},
    };
};

struct RolesTables {
    std::int64_t id = 0;
    std::string nama;
    std::string ket;
    // Three states: empty leaves the column out, so the default true applies and is read back,
    // while an explicit false is written as false. A plain bool could not tell unset from false.
    std::optional<bool> aktif;
};

template <>
struct Table<RolesTables> {
    using R = RolesTables;
    static constexpr std::string_view name = "m_roles";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"nama", ColumnType::kStr, &R::nama},
        {"ket", ColumnType::kStr, &R::ket},
        {"aktif", ColumnType::kFlag, &R::aktif, kDefaultTrue},
    };
};

// Behaves like RolesTables on insert: an unset aktif becomes true, but an unset value is written
// as an empty string.
struct RoleUtamaTables {
    std::int64_t id = 0;
    std::string nama;
    std::string value;
    std::string ket;
    std::optional<bool> aktif;
};

template <>
struct Table<RoleUtamaTables> {
    using R = RoleUtamaTables;
    static constexpr std::string_view name = "m_role_utama";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"nama", ColumnType::kStr, &R::nama},
        {"value", ColumnType::kStr, &R::value},
        {"ket", ColumnType::kStr, &R::ket},
        {"aktif", ColumnType::kFlag, &R::aktif, kDefaultTrue},
    };
};

// ---- catalogue ----

struct PropertiesTables {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;
    std::string title;
    std::string address;
    std::string amenities;
    std::string availability;
    std::string rental_type;
    // Coordinates are text, so they keep their digits as given and appear in JSON in quotes. The
    // spelling is also that of the column and the JSON key.
    std::string lattitude;
    std::string longitude;
    // No kDefaultNow here: a stamp left empty stays NULL. When the caller sets both, only the key
    // is left to fetch and MySQL needs no second read.
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

// The seven text columns are varchar(255). One value of 256 characters makes co_insert_record()
// fail before it runs any SQL. Characters count, not bytes: 255 two-byte letters fit.
template <>
struct Table<PropertiesTables> {
    using R = PropertiesTables;
    static constexpr std::string_view name = "properties";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"owner_id", ColumnType::kInt, &R::owner_id},
        {"title", ColumnType::kStr, &R::title},
        {"address", ColumnType::kStr, &R::address},
        {"amenities", ColumnType::kStr, &R::amenities},
        {"availability", ColumnType::kStr, &R::availability},
        {"rental_type", ColumnType::kStr, &R::rental_type},
        {"lattitude", ColumnType::kStr, &R::lattitude},
        {"longitude", ColumnType::kStr, &R::longitude},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct RoomTables {
    std::int64_t id = 0;
    std::int64_t property_id = 0;
    std::string room_number;
    std::string description;
    // The column and JSON key are spelled this way too, unlike availability in properties, so a
    // query has to use each table's own spelling.
    std::string avalability;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<RoomTables> {
    using R = RoomTables;
    static constexpr std::string_view name = "rooms";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_number", ColumnType::kStr, &R::room_number},
        {"description", ColumnType::kStr, &R::description},
        {"avalability", ColumnType::kStr, &R::avalability},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct PricingTables {
    std::int64_t id = 0;
    // An id left unset is stored as 0, not NULL, so a search for prices without a property has to
    // look for 0.
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    std::int64_t service_id = 0;
    std::string price_type;
    double price_value = 0;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<PricingTables> {
    using R = PricingTables;
    static constexpr std::string_view name = "pricing";
    // The two kIndexed entries give no index name, so it is derived from the table. They serve
    // lookups by property or by room.
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"property_id", ColumnType::kInt, &R::property_id, kIndexed},
        {"room_id", ColumnType::kInt, &R::room_id, kIndexed},
        {"service_id", ColumnType::kInt, &R::service_id},
        {"price_type", ColumnType::kStr, &R::price_type},
        {"price_value", ColumnType::kNum, &R::price_value},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct GambarTables {
    std::int64_t id = 0;
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    // Held to 255 characters as a kStr column, unlike users.photo, which is kText and not
    // measured.
    std::string path;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<GambarTables> {
    using R = GambarTables;
    static constexpr std::string_view name = "gambars";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"property_id", ColumnType::kInt, &R::property_id, kIndexed},
        {"room_id", ColumnType::kInt, &R::room_id, kIndexed},
        {"path", ColumnType::kStr, &R::path},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

// ---- bookings ----

struct OrdersTables {
    std::int64_t id = 0;
    // Name and e-mail are stored in the order's own row beside user_id, so the order can be shown
    // without reading users.
    std::string user_nama;
    std::string user_email;
    std::int64_t user_id = 0;
    std::int64_t property_id = 0;
    std::int64_t tenant_id = 0;
    std::int64_t room_id = 0;
    double hrg_value = 0;
    std::string hrg_type;
    // Unlike created_at and updated_at, the two dates are not covered by is_managed(), so they
    // count as ordinary fields; empty ones become NULL.
    std::optional<Instant> start_date;
    std::optional<Instant> end_date;
    std::string status;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

// With both dates set and the stamps empty, an insert binds eleven columns and returns "id,
// created_at, updated_at".
template <>
struct Table<OrdersTables> {
    using R = OrdersTables;
    static constexpr std::string_view name = "orders";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"user_nama", ColumnType::kStr, &R::user_nama},
        {"user_email", ColumnType::kStr, &R::user_email},
        {"user_id", ColumnType::kInt, &R::user_id},
        {"property_id", ColumnType::kInt, &R::property_id},
        {"tenant_id", ColumnType::kInt, &R::tenant_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"hrg_value", ColumnType::kNum, &R::hrg_value},
        {"hrg_type", ColumnType::kStr, &R::hrg_type},
        {"start_date", ColumnType::kTime, &R::start_date},
        {"end_date", ColumnType::kTime, &R::end_date},
        {"status", ColumnType::kStr, &R::status},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct PaymentTables {
    std::int64_t id = 0;
    // A Field cannot express a foreign key, so neither this description nor co_insert_record()
    // checks that the order exists.
    std::int64_t order_id = 0;
    std::string payment_method;
    // A whole number, while orders.hrg_value is a double: comparing the two needs a conversion and
    // a rule for fractions.
    std::int64_t amount = 0;
    std::optional<Instant> payment_date;
    std::string status;
    std::string proof_of_payment;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<PaymentTables> {
    using R = PaymentTables;
    static constexpr std::string_view name = "payments";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"order_id", ColumnType::kInt, &R::order_id},
        {"payment_method", ColumnType::kStr, &R::payment_method},
        {"amount", ColumnType::kInt, &R::amount},
        {"payment_date", ColumnType::kTime, &R::payment_date},
        {"status", ColumnType::kStr, &R::status},
        {"proof_of_payment", ColumnType::kText, &R::proof_of_payment},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct PaymentMethodTables {
    std::int64_t id = 0;
    std::string nama;
    // As text it keeps leading zeros: "0012" would come back from an integer column as 12.
    std::string no_rek;
    std::string nama_rek;
    std::string nama_bank;
    std::string image;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<PaymentMethodTables> {
    using R = PaymentMethodTables;
    static constexpr std::string_view name = "payment_method";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"nama", ColumnType::kText, &R::nama},
        {"no_rek", ColumnType::kStr, &R::no_rek},
        {"nama_rek", ColumnType::kStr, &R::nama_rek},
        {"nama_bank", ColumnType::kStr, &R::nama_bank},
        {"image", ColumnType::kText, &R::image},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

// The five ids besides the key are described without an index, so a search by one of them alone
// has to scan the table.
struct ComplaintsTables {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;
    std::int64_t user_id = 0;
    std::int64_t tenant_id = 0;
    std::int64_t property_id = 0;
    std::int64_t room_id = 0;
    std::string description;
    std::string status;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<ComplaintsTables> {
    using R = ComplaintsTables;
    static constexpr std::string_view name = "complaints";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"owner_id", ColumnType::kInt, &R::owner_id},
        {"user_id", ColumnType::kInt, &R::user_id},
        {"tenant_id", ColumnType::kInt, &R::tenant_id},
        {"property_id", ColumnType::kInt, &R::property_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"description", ColumnType::kStr, &R::description},
        {"status", ColumnType::kStr, &R::status},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct RoomServiceTables {
    std::int64_t id = 0;
    std::int64_t order_id = 0;
    std::int64_t room_id = 0;
    std::string service_type;
    std::int64_t quantity = 0;
    std::int64_t price = 0;
    // Stored, not computed here: with quantity 3 and price 20000 it stays 0 until the caller
    // writes 60000, and a later change of quantity has to update it too.
    std::int64_t total_price = 0;
    std::string status;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

template <>
struct Table<RoomServiceTables> {
    using R = RoomServiceTables;
    static constexpr std::string_view name = "room_services";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"order_id", ColumnType::kInt, &R::order_id},
        {"room_id", ColumnType::kInt, &R::room_id},
        {"service_type", ColumnType::kStr, &R::service_type},
        {"quantity", ColumnType::kInt, &R::quantity},
        {"price", ColumnType::kInt, &R::price},
        {"total_price", ColumnType::kInt, &R::total_price},
        {"status", ColumnType::kStr, &R::status},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

struct RoomMoveTables {
    std::int64_t id = 0;
    std::int64_t order_id = 0;
    // The two rooms are plain ids in this row; inserting it through co_insert_record() does not
    // touch room_id in orders.
    std::int64_t old_room_id = 0;
    std::int64_t new_room_id = 0;
    std::optional<Instant> move_date;
    std::string reason;
    std::string status;
    std::optional<Instant> created_at;
    std::optional<Instant> updated_at;
};

// With the three times empty, an insert returns "id, move_date, created_at, updated_at". The cells
// are matched to members in that same order, so both loops over the fields must agree.
template <>
struct Table<RoomMoveTables> {
    using R = RoomMoveTables;
    static constexpr std::string_view name = "room_moves";
    static constexpr Field<R> fields[] = {
        {"id", ColumnType::kKey, &R::id},
        {"order_id", ColumnType::kInt, &R::order_id},
        {"old_room_id", ColumnType::kInt, &R::old_room_id},
        {"new_room_id", ColumnType::kInt, &R::new_room_id},
        {"move_date", ColumnType::kTime, &R::move_date},
        {"reason", ColumnType::kStr, &R::reason},
        {"status", ColumnType::kStr, &R::status},
        {"created_at", ColumnType::kTime, &R::created_at},
        {"updated_at", ColumnType::kTime, &R::updated_at},
    };
};

// Every table in migration order.
std::vector<TableInfo> all_tables();

}  // namespace lw::store
