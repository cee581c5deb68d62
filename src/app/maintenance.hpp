#pragma once

namespace lw::app {

// `migrate`: creates or updates every table. Ends the process on failure.
void Migrate();
// `seed`: inserts the default main roles. Ends the process on failure.
void CreateDefaultData();
// `starter-role`: inserts the role "Admin" when there is no role yet. Password sign-in needs a
// role, and only a signed-in caller can create one. Ends the process on failure.
void create_starter_role();

}  // namespace lw::app
