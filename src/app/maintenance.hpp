#pragma once

namespace lw::app {

// `migrate`: creates or updates every table. Ends the process on failure.
void Migrate();
// `seed`: inserts the default main roles. Ends the process on failure.
void CreateDefaultData();

}  // namespace lw::app
