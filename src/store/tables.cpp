/*
 * Turns the record descriptions into the plain list that migration reads, built anew on each call.
 */
#include "store/tables.hpp"

namespace lw::store {

// The order of this list, not that of the struct declarations, is the order of the result. A new
// record must be added by hand.
std::vector<TableInfo> all_tables() {
    return {describe<UserTables>(),         describe<AuthTables>(),
            describe<AksesLevelTables>(),   describe<RolesTables>(),
            describe<RoleUtamaTables>(),    describe<PropertiesTables>(),
            describe<RoomTables>(),         describe<OrdersTables>(),
            describe<PaymentTables>(),      describe<PricingTables>(),
            describe<ComplaintsTables>(),   describe<GambarTables>(),
            describe<RoomServiceTables>(),  describe<RoomMoveTables>(),
            describe<PaymentMethodTables>()};
}

}  // namespace lw::store
