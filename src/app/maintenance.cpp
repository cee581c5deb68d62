/*
 * Carries out the database words of the command line. Each command opens its own connection, then
 * works inside guarded. Failures end in fatal whether they arrive as error values or as exceptions
 * from the guarded body, so a command that returns has done its work or found none to do.
 */
#include "app/maintenance.hpp"

#include <exception>

#include "app/fatal.hpp"
#include "config/settings.hpp"
#include "log/lines.hpp"
#include "store/migrate.hpp"
#include "store/model.hpp"
#include "store/record_ops.hpp"
#include "store/tables.hpp"

namespace lw::app {

namespace {

constexpr const char* kCountRoles = "SELECT count(*) FROM m_roles";

// Both commands always connect over TCP with the database settings.
std::shared_ptr<store::Database> connect_for_command() {
    const auto& s = config::settings();
    auto db = store::Initialize(s.db_driver, s.db_user, s.db_password, s.db_port, s.db_host,
                                s.db_name, s.db_debug_mode);
    if (!db) fatal("Error connecting to the database: " + db.error());
    return *db;
}

// Turns an exception leaving the body into a fatal line. A fatal call inside the body exits the
// process directly and does not pass through these catch clauses.
template <class Body>
void guarded(Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        fatal(std::string("Recovering from panic:") + e.what());
    } catch (...) {
        fatal("Recovering from panic:unknown failure");
    }
}

}  // namespace

void Migrate() {
    auto db = connect_for_command();
    guarded([&] {
        for (const auto& table : store::all_tables()) {
            // The first table that fails ends the run; the tables after it are not tried.
            if (Status s = store::migrate_table(*db, table); !s) {
                fatal("Error migrating table" + std::string(table.name) + ":" + s.error());
            }
        }
        log::info("Migration successfully completed!");
    });
}

void CreateDefaultData() {
    auto db = connect_for_command();
    guarded([&] {
        log::info("Data Role Utama");
        auto inserted = store::insert_default_main_roles(*db);
        if (!inserted) fatal("Error inserting data Pilihan" + inserted.error());
        log::info("Data Pilihan Inserted:  " + std::to_string(*inserted));
        log::info("Create default data successfully completed!");
    });
}

void create_starter_role() {
    auto db = connect_for_command();
    guarded([&] {
        auto roles = db->run({kCountRoles, {}});
        if (!roles || roles->rows.empty())
            fatal("Error counting roles:" + (roles ? std::string("no answer") : roles.error()));
        // Any role counts, whatever its name, so running the word a second time inserts nothing
        // and still succeeds.
        if (store::cell_int(roles->rows[0][0]) > 0) {
            log::info("Roles exist: no starter role inserted");
            return;
        }
        store::RolesTables admin;
        admin.nama = "Admin";
        if (Status s = store::insert_record(*db, admin); !s)
            fatal("Error inserting the starter role:" + s.error());
        log::info("Starter role Admin inserted with id " + std::to_string(admin.id));
    });
}

}  // namespace lw::app
