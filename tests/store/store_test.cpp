// The store on each backend: migration, seeding, values, transactions, soft delete.
#include <gtest/gtest.h>

#include "store/record_ops.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::store;
using namespace lw::test;

namespace {

// Column name -> (type, not null, default) as the database reports them; used to see
// whether a second migration changed anything.
std::string describe_columns(Database& db, const std::string& table) {
    Sql sql;
    switch (db.dialect()) {
        case Dialect::kPostgres:
            sql.text =
                "SELECT column_name, data_type, is_nullable, column_default FROM "
                "information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = ? ORDER BY "
                "ordinal_position";
            break;
        case Dialect::kMySql:
            sql.text =
                "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM "
                "information_schema.columns "
                "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY ORDINAL_POSITION";
            break;
        case Dialect::kSqlite:
            sql.text =
                "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid";
            break;
    }
    sql.params.emplace_back(table);
    auto r = db.run(sql);
    std::string out;
    for (const auto& row : r->rows) {
        // Cells end in "|" and rows in a line break. A table that does not exist gives no rows and
        // so an empty string, which the migration test relies on to notice a missing table.
        for (const auto& c : row) out += cell_text(c) + "|";
        out += "\n";
    }
    return out;
}

// The name is joined into the text because an identifier cannot be bound as a parameter. A failed
// query gives -1, which no real count can equal, so a comparison with the expected number fails
// too.
std::int64_t count_rows(Database& db, const std::string& table) {
    auto r = db.run({"SELECT count(*) FROM " + table, {}});
    return r ? cell_int(r->rows[0][0]) : -1;
}

}  // namespace

// There is no migration in the set-up: each test starts with an empty database and calls
// migrate_all itself, since some must first create old tables or act before any table exists.
class Migration : public StoreTest {};

TEST_P(Migration, CreatesEveryTableAndIsIdempotent) {
    migrate_all();
    std::vector<std::string> before;
    // Descriptions are kept in the order of all_tables(), so the index in the second loop picks
    // the same table's earlier text.
    for (const auto& t : all_tables()) before.push_back(describe_columns(*db, std::string(t.name)));
    migrate_all();
    std::size_t i = 0;
    for (const auto& t : all_tables()) {
        EXPECT_FALSE(before[i].empty()) << t.name;
        EXPECT_EQ(describe_columns(*db, std::string(t.name)), before[i++]) << t.name;
    }
}

TEST_P(Migration, AddsMissingColumnsAndFixesTypesKeepingData) {
    std::string key = dialect() == Dialect::kPostgres ? "bigserial PRIMARY KEY"
                      : dialect() == Dialect::kMySql  ? "bigint AUTO_INCREMENT PRIMARY KEY"
                                                      : "integer PRIMARY KEY AUTOINCREMENT";
    // The lease lasts to the end of the test, so the later calls on db work through other
    // connections of the pool.
    auto lease = db->acquire();
    // rooms lacks `description`; m_roles has `nama` as an integer and an extra column.
    ASSERT_TRUE(db->run_plain_on(**lease, "CREATE TABLE rooms (id " + key +
                                              ", property_id bigint, room_number varchar(255))"));
    ASSERT_TRUE(db->run_plain_on(
        **lease, "CREATE TABLE m_roles (id " + key + ", nama bigint, extra_note varchar(20))"));
    // Both rows go in before the migration, so the checks after it show that the tables were
    // altered in place and not made anew.
    ASSERT_TRUE(db->run({"INSERT INTO rooms (property_id, room_number) VALUES (?, ?)",
                         {Value{std::int64_t{5}}, Value{std::string("A1")}}}));
    ASSERT_TRUE(db->run({"INSERT INTO m_roles (nama, extra_note) VALUES (?, ?)",
                         {Value{std::int64_t{42}}, Value{std::string("keep")}}}));

    migrate_all();

    auto rooms = db->run(table_query<RoomTables>().select_sql(dialect()));
    ASSERT_TRUE(rooms.ok()) << rooms.error();
    ASSERT_EQ(rooms->rows.size(), 1u);
    auto room = read_record<RoomTables>(rooms->rows[0]);
    EXPECT_EQ(room.room_number, "A1");
    EXPECT_EQ(room.property_id, 5);

    auto roles = db->run({"SELECT nama, extra_note FROM m_roles", {}});
    ASSERT_TRUE(roles.ok()) << roles.error();
    // cell_text gives "42" for a number as well as for text, so this shows only that the value
    // survived. The update below is what tries the new type.
    EXPECT_EQ(cell_text(roles->rows[0][0]), "42");
    EXPECT_EQ(cell_text(roles->rows[0][1]), "keep");
    // nama now holds text.
    ASSERT_TRUE(db->run({"UPDATE m_roles SET nama = ?", {Value{std::string("Admin")}}}));
    // And a new role takes the flag default.
    RolesTables role{0, "Staff", "", std::nullopt};
    // insert_record writes back what the database chose: aktif goes in as nullopt and comes out as
    // true.
    ASSERT_TRUE(insert_record(*db, role).ok());
    EXPECT_EQ(role.aktif, std::optional<bool>(true));
}

TEST_P(Migration, SeedingTwiceKeepsTheSixRowsAndMovesTheSequence) {
    migrate_all();
    auto first = insert_default_main_roles(*db);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, 6);
    // The second seeding has to report failure and leave the count at six, neither doubling the
    // rows nor removing them.
    auto second = insert_default_main_roles(*db);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(count_rows(*db, "m_role_utama"), 6);

    RoleUtamaTables role{0, "Tamu", "guest", "", std::nullopt};
    ASSERT_TRUE(insert_record(*db, role).ok());
    // The record went in with id 0 and must come back with the next free number after the six
    // seeded rows. The refused second seeding must not have used up numbers either, or this would
    // be higher than 7.
    EXPECT_EQ(role.id, 7);
    EXPECT_EQ(role.aktif, std::optional<bool>(true));
}

TEST_P(Migration, SeedBeforeMigrateFails) {
    EXPECT_FALSE(insert_default_main_roles(*db).ok());
}

TEST_P(Migration, EmailStaysUniqueAcrossSoftDeletedUsers) {
    migrate_all();
    UserTables user;
    user.email = "a@example.com";
    ASSERT_TRUE(insert_record(*db, user).ok());
    // The soft delete is done by hand: the row stays in the table and only deleted_at is set.
    ASSERT_TRUE(
        db->run({"UPDATE users SET deleted_at = ? WHERE id = ?", {Value{now()}, Value{user.id}}}));
    UserTables again;
    again.email = "a@example.com";
    // Uniqueness is kept over all stored rows, deleted ones included, so the address remains
    // taken.
    EXPECT_FALSE(insert_record(*db, again).ok());

    auto visible = db->run(table_query<UserTables>().count_sql());
    ASSERT_TRUE(visible.ok());
    // One user is stored, yet the count is 0: queries built by table_query leave out rows whose
    // deleted_at is set. The select below must agree with the count.
    EXPECT_EQ(cell_int(visible->rows[0][0]), 0);
    auto listed = db->run(table_query<UserTables>().select_sql(dialect()));
    EXPECT_TRUE(listed->rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, Migration, ::testing::ValuesIn(kBackends), backend_name);

class Values : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // When the base set-up skips or fails, it returns only from itself and leaves db null, so
        // this check has to come before the migration.
        if (!db) return;
        migrate_all();
    }
};

TEST_P(Values, TextComesBackUnchanged) {
    // Each text holds something that SQL or a driver could take for syntax: quotes, a backslash, a
    // statement end, wildcards, and placeholders in three styles. The escaped bytes include a
    // two-byte and a four-byte UTF-8 character, and the last text is 255 characters long.
    const std::string texts[] = {
        "O'Brien",
        "back\\slash",
        "semi; DROP TABLE m_roles; --",
        "\"double\"",
        "caf\xC3\xA9 \xF0\x9F\x8F\xA0",
        "%_wild?",
        "$1 ? :name",
        std::string(300, 'x').substr(0, 255),
    };
    for (const auto& text : texts) {
        // The cut to 10 counts bytes. The text with escaped bytes is exactly 3 + 2 + 1 + 4 = 10
        // bytes long, so no character is split. aktif is given as false to show that the default
        // of true does not replace a value that was set.
        RolesTables role{0, text, text.substr(0, 10), false};
        ASSERT_TRUE(insert_record(*db, role).ok()) << text;
        auto back = db->run(table_query<RolesTables>()
                                .where("m_roles.nama = ?", {Value{text}})
                                .select_sql(dialect()));
        ASSERT_TRUE(back.ok()) << back.error();
        ASSERT_EQ(back->rows.size(), 1u) << text;
        auto read = read_record<RolesTables>(back->rows[0]);
        EXPECT_EQ(read.nama, text);
        EXPECT_EQ(read.aktif, std::optional<bool>(false));
    }
    // One row per text also shows that the text containing DROP TABLE was stored as data and not
    // run.
    EXPECT_EQ(count_rows(*db, "m_roles"), static_cast<std::int64_t>(std::size(texts)));
}

// Inserts `order` and reads its row back.
OrdersTables stored_and_read_back(Database& db, OrdersTables order) {
    // The order is a copy, so insert_record can fill in its id, which the query below then uses to
    // find the row.
    EXPECT_TRUE(insert_record(db, order).ok());
    auto back = db.run(table_query<OrdersTables>()
                           .where("orders.id = ?", {Value{order.id}})
                           .select_sql(db.dialect()));
    if (!back || back->rows.size() != 1) {
        // This marks the test as failed without stopping it. The empty record returned next has no
        // start_date, so the caller's ASSERT on that field ends the test.
        ADD_FAILURE() << (back ? "not one row" : back.error());
        return {};
    }
    return read_record<OrdersTables>(back->rows[0]);
}

TEST_P(Values, DateTimesRoundTripAsTheSameInstant) {
    using namespace std::chrono;
    Instant start = sys_days{year{2026} / 12 / 15} + hours{23} + minutes{30} + microseconds{123456};
    OrdersTables order;
    order.user_nama = "Budi";
    order.hrg_value = 1250000.5;
    order.start_date = start;
    order.end_date = start + days{3};
    auto read = stored_and_read_back(*db, order);
    // The differences must be strictly below this. On MySQL a fraction of .123456 may come back as
    // .123000, which is 456 microseconds off and under 1000; on the other backends a limit of 1
    // means no difference at all.
    auto precision = dialect() == Dialect::kMySql ? microseconds{1000} : microseconds{1};
    ASSERT_TRUE(read.start_date);
    EXPECT_EQ(floor<milliseconds>(*read.start_date), floor<milliseconds>(start));
    EXPECT_LT(abs(*read.start_date - start), precision);
    EXPECT_LT(abs(*read.end_date - (start + days{3})), precision);
    EXPECT_DOUBLE_EQ(read.hrg_value, 1250000.5);

    // Comparisons in SQL see the same instants.
    auto later = db->run(table_query<OrdersTables>()
                             .where("orders.start_date > ?", {Value{start - hours{1}}})
                             .count_sql());
    ASSERT_TRUE(later.ok()) << later.error();
    // The bound 22:30 is an hour before the stored 23:30, so the single order counts.
    EXPECT_EQ(cell_int(later->rows[0][0]), 1);
}

// A pooler in transaction mode drops the zone the service gives its sessions at connect
// time, so statements may run in the database's own default zone: instants must not move.
class ServerZone : public StoreTest {
  protected:
    // This does not call the base set-up, because the zone must be changed before db connects:
    // PostgreSQL applies a database's settings to sessions opened afterwards, not to those already
    // open.
    void SetUp() override {
        auto fresh = fresh_database_for_current_test(GetParam());
        if (!fresh) return skip_without_server(GetParam());
        target = *fresh;
        auto server = connect_to_server(target);
        ASSERT_NE(server, nullptr);
        auto lease = server->acquire();
        ASSERT_TRUE(lease.ok()) << lease.error();
        // Half-hour offset, summer time, and whole-second offsets for old dates.
        auto zone = server->run_plain_on(
            **lease, "ALTER DATABASE " + target.name + " SET timezone TO 'America/St_Johns'");
        ASSERT_TRUE(zone.ok()) << zone.error();
        db = connect(target);
        ASSERT_NE(db, nullptr);
        migrate_all();
    }
};

TEST_P(ServerZone, InstantsRoundTripWhateverTheSessionZone) {
    using namespace std::chrono;
    // In this zone 2026-07-01 02:29:59 UTC is 23:59:59 on the day before, so a mix-up of local
    // time and UTC would change the date as well. The last instant lies before 1970, where the
    // count from the epoch is negative and rounding toward zero would differ from rounding down.
    const Instant instants[] = {
        sys_days{year{2026} / 12 / 15} + hours{23} + minutes{30} + microseconds{123456},
        sys_days{year{2026} / 7 / 1} + hours{2} + minutes{29} + seconds{59},
        sys_days{year{1899} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
            microseconds{500000},
    };
    for (const Instant& start : instants) {
        OrdersTables order;
        order.user_nama = "zone";
        order.start_date = start;
        order.end_date = start + days{1};
        auto read = stored_and_read_back(*db, order);
        ASSERT_TRUE(read.start_date);
        EXPECT_EQ(*read.start_date, start);
        EXPECT_EQ(*read.end_date, start + days{1});
        auto same = db->run(
            table_query<OrdersTables>().where("orders.start_date = ?", {Value{start}}).count_sql());
        ASSERT_TRUE(same.ok()) << same.error();
        // The three start dates differ, so each equality finds just the order stored in this pass.
        EXPECT_EQ(cell_int(same->rows[0][0]), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerZone, ::testing::Values("postgres"), backend_name);

TEST_P(Values, UpdateWithUnchangedValuesCountsTheRow) {
    RolesTables role{0, "Admin", "k", true};
    ASSERT_TRUE(insert_record(*db, role).ok());
    auto same = db->run(Query("m_roles")
                            .where("id = ?", {Value{role.id}})
                            .update_sql({{"nama", Value{std::string("Admin")}}}));
    ASSERT_TRUE(same.ok());
    // MySQL by default counts only rows whose values changed, which would give 0 here. The store
    // must count matched rows on every backend, so that 0 means no such row, as in the second
    // update.
    EXPECT_EQ(same->affected, 1);
    auto none = db->run(Query("m_roles")
                            .where("id = ?", {Value{role.id + 100}})
                            .update_sql({{"nama", Value{std::string("X")}}}));
    EXPECT_EQ(none->affected, 0);
}

TEST_P(Values, RolledBackTransactionLeavesNothing) {
    {
        auto tx = db->begin();
        RolesTables role{0, "Temp", "", std::nullopt};
        ASSERT_TRUE(insert_record(tx, role).ok());
        tx.rollback();
    }
    {
        auto tx = db->begin();
        RolesTables role{0, "Dropped with the handle", "", std::nullopt};
        // The handle goes out of scope with its work uncommitted, which must undo the insert just
        // as the explicit rollback above does.
        ASSERT_TRUE(insert_record(tx, role).ok());
    }  // never committed
    EXPECT_EQ(count_rows(*db, "m_roles"), 0);
    {
        auto tx = db->begin();
        RolesTables role{0, "Kept", "", std::nullopt};
        ASSERT_TRUE(insert_record(tx, role).ok());
        EXPECT_TRUE(tx.commit().ok());
        // A transaction can be committed once; a second commit reports failure and leaves the
        // stored row alone.
        EXPECT_FALSE(tx.commit().ok());
    }
    EXPECT_EQ(count_rows(*db, "m_roles"), 1);
}

TEST_P(Values, PagingLimitsAndOffsets) {
    for (int i = 1; i <= 5; ++i) {
        RolesTables role{0, "r" + std::to_string(i), "", std::nullopt};
        ASSERT_TRUE(insert_record(*db, role).ok());
    }
    // The rows are read newest first, r5 down to r1. Limit 2 with offset 2 passes over r5 and r4
    // and gives r3 and r2. A limit of -1 means no limit, even with an offset: offset 3 leaves r2
    // and r1. A limit of 0 gives nothing, and a negative offset counts as 0.
    struct Case {
        std::int64_t limit, offset;
        std::size_t rows;
        std::string first;
    } cases[] = {{2, 0, 2, "r5"},  {2, 2, 2, "r3"}, {-1, 0, 5, "r5"},
                 {-1, 3, 2, "r2"}, {0, 0, 0, ""},   {10, -4, 5, "r5"}};
    for (const auto& c : cases) {
        auto q =
            table_query<RolesTables>().order("m_roles.id desc").limit(c.limit).offset(c.offset);
        auto r = db->run(q.select_sql(dialect()));
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->rows.size(), c.rows) << c.limit << "/" << c.offset;
        if (c.rows) {
            EXPECT_EQ(read_record<RolesTables>(r->rows[0]).nama, c.first);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Values, ::testing::ValuesIn(kBackends), backend_name);
