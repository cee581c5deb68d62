#pragma once
// A test database made ready for a service to share: every table migrated, this process's
// model and token key set to it, and user 1 signed in.
#include <memory>
#include <string>

#include "accounts/tokens.hpp"
#include "store/database.hpp"
#include "util/result.hpp"

namespace lw::test {

struct SignedInUser {
    accounts::AuthDetails auth;
    std::string token;  // valid for a service started with the same JWT_SECRET
};

// Leaves `db` as this process's model and `secret` in its settings; the caller resets both
// (store::set_model(nullptr), config::replace_settings({})) when done.
Result<SignedInUser> prepare_signed_in(const std::shared_ptr<store::Database>& db,
                                       const std::string& secret);

}  // namespace lw::test
