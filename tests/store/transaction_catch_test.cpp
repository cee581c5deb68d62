// A failure thrown inside an open transaction rolls it back and answers "Transaction failed".
#include <stdexcept>

#include "api/resource.hpp"
#include "store_fixture.hpp"

using namespace lw;
using namespace lw::test;

class TransactionCatch : public StoreTest {};

TEST_P(TransactionCatch, ThrowRollsBackAndAnswers400) {
    migrate_all();
    http::Request request;
    http::Response response;
    http::Context ctx(request, response);
    auto tx = db->begin();
    // The ASSERT_TRUE inside returns only from the lambda, so a failed insert would skip the throw
    // and leave the test body running.
    api::within_transaction(ctx, tx, [&] {
        store::RolesTables role{0, "Half done", "", std::nullopt};
        ASSERT_TRUE(store::insert_record(tx, role).ok());
        throw std::runtime_error("unexpected");
    });
    EXPECT_FALSE(tx.open());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(
        response.body,
        R"({"meta":{"code":400,"status":"Error","message":"Transaction failed","is_paginated":false},"pagination":null,"data":null})");
    // Counted through db rather than tx, so the zero shows what is left in the table after the
    // rollback. It relies on migrate_all leaving m_roles empty.
    auto count = db->run({"SELECT count(*) FROM m_roles", {}});
    EXPECT_EQ(store::cell_int(count->rows[0][0]), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TransactionCatch, ::testing::ValuesIn(kBackends), backend_name);
