#include "app/maintenance.hpp"

#include "app/fatal.hpp"

namespace lw::app {

// The store arrives with its own change; until then both commands stop at their connection step.
void Migrate() { fatal("Error connecting to the database: no database support in this build"); }

void CreateDefaultData() {
    fatal("Error connecting to the database: no database support in this build");
}

}  // namespace lw::app
