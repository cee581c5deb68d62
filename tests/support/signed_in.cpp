/*
 * Migrates every table of the given database, then installs that database as the process-wide
 * model and the secret in the process-wide settings. Both come before the sign-in because
 * CreateAuth and CreateToken are handed neither of them.
 */
#include "support/signed_in.hpp"

#include "accounts/login_records.hpp"
#include "config/settings.hpp"
#include "store/migrate.hpp"
#include "store/model.hpp"
#include "store/tables.hpp"

namespace lw::test {

Result<SignedInUser> prepare_signed_in(const std::shared_ptr<store::Database>& db,
                                       const std::string& secret) {
    for (const auto& table : store::all_tables()) {
        if (Status migrated = store::migrate_table(*db, table); !migrated)
            return Error{"migrating " + std::string(table.name) + ": " + migrated.error()};
    }
    store::set_model(db);
    // Built from defaults, so replace_settings drops whatever settings the process had before.
    config::Settings settings;
    settings.jwt_secret = secret;
    settings.jwt_time_to_live = "3600";
    config::replace_settings(settings);
    auto login = accounts::CreateAuth(1);
    if (!login) return Error{login.error()};
    auto token = accounts::CreateToken(login->auth_uuid, login->user_id);
    if (!token) return Error{token.error()};
    return SignedInUser{{login->auth_uuid, login->user_id}, *token};
}

}  // namespace lw::test
