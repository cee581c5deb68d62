/*
 * Puts catalogue rows straight into the service's database, so a test picks each link between
 * owner, property, room, image and price itself, and reads them back through the API. Rows are
 * made parent first, since each helper returns the new id that the next one takes as its link.
 * Statement costs come from counting log markers in the service's output before and after one GET.
 */
#pragma once
// Catalogue rows put in through the store, and short ways to call the resources.
#include "api_fixture.hpp"
#include "store/record_ops.hpp"
#include "store/tables.hpp"

namespace lw::test {

class CatalogTest : public ApiTest {
  protected:
    // The statements one request adds to the service's log (a fixture with DB_DEBUG_MODE on),
    // beside its answer.
    std::size_t statements(const std::string& target_path, Answer* answer = nullptr) {
        // The output keeps growing over the service's life, so only the difference belongs to this
        // GET. A request running at the same time would be counted too.
        std::size_t before = sql_lines(service->out());
        auto a = call("GET", target_path);
        EXPECT_EQ(a.status, 200) << target_path << " " << a.raw;
        if (answer) *answer = a;
        return sql_lines(service->out()) - before;
    }

    static std::size_t sql_lines(const std::string& out) {
        std::size_t n = 0;
        // Counts markers, not lines: a statement logged over several lines still adds one.
        for (auto at = out.find("[SQL]"); at != std::string::npos; at = out.find("[SQL]", at + 1))
            ++n;
        return n;
    }

    template <class R>
    std::int64_t put(R record) {
        // The insert fills in the id on this by-value copy, so the caller's record keeps its old
        // one. A failed insert marks the test failed but does not stop it.
        EXPECT_TRUE(store::insert_record(*db, record).ok());
        return static_cast<std::int64_t>(record.id);
    }

    std::int64_t put_user(const std::string& name) {
        store::UserTables u;
        u.nama = name;
        // Derived from the name, so distinct names give distinct addresses.
        u.email = name + "@example.test";
        return put(u);
    }
    std::int64_t put_property(std::int64_t owner, const std::string& title = "Villa") {
        store::PropertiesTables p;
        p.owner_id = owner;
        p.title = title;
        return put(p);
    }
    std::int64_t put_room(std::int64_t property, const std::string& number = "101") {
        store::RoomTables r;
        r.property_id = property;
        r.room_number = number;
        return put(r);
    }
    std::int64_t put_image(std::int64_t property, std::int64_t room) {
        store::GambarTables g;
        g.property_id = property;
        g.room_id = room;
        // Names both links: property 3 with room 0 gives "p3r0".
        g.path = "p" + std::to_string(property) + "r" + std::to_string(room);
        return put(g);
    }
    std::int64_t put_price(std::int64_t property, std::int64_t room, std::int64_t service = 0) {
        store::PricingTables p;
        p.property_id = property;
        p.room_id = room;
        p.service_id = service;
        p.price_type = "monthly";
        p.price_value = 100;
        return put(p);
    }

    // The ids of a JSON list, in order.
    static std::vector<std::int64_t> ids(const nlohmann::json& list) {
        std::vector<std::int64_t> out;
        for (const auto& item : list) out.push_back(item["id"].get<std::int64_t>());
        return out;
    }

    static std::string id_text(const Answer& a) {
        // Needs an answer whose data holds an integer id, so assert the status first.
        return std::to_string(a.body["data"]["id"].get<std::int64_t>());
    }
};

}  // namespace lw::test
