// Pages that may hold more rows than one piece are read and sent a piece at a time: the answer
// is chunked and whole, with the same rows (and embedded records) as the same list read in
// small pages; a page that ends within its first piece is answered as any other.
#include "api_fixture.hpp"
#include "store/record_ops.hpp"
#include "support/http_client.hpp"

using namespace lw;
using namespace lw::test;

namespace {

class LargeLists : public ApiTest {
  protected:
    // `count` properties of the caller, a picture on some and a price on others, spread over
    // every piece of the answer.
    void add_properties(int count) {
        auto tx = db->begin();
        ASSERT_TRUE(tx.open());
        for (int i = 1; i <= count; ++i) {
            store::PropertiesTables p{};
            p.owner_id = static_cast<std::int64_t>(auth.UserId);
            p.title = "Property " + std::to_string(i);
            p.created_at = now();
            ASSERT_TRUE(store::insert_record(tx, p));
            if (i % 700 == 1) {
                store::GambarTables picture{};
                picture.property_id = p.id;
                picture.path = "picture-" + std::to_string(i) + ".jpg";
                ASSERT_TRUE(store::insert_record(tx, picture));
            }
            if (i % 900 == 2) {
                store::PricingTables price{};
                price.property_id = p.id;
                price.price_type = "night";
                price.price_value = i;
                ASSERT_TRUE(store::insert_record(tx, price));
            }
        }
        ASSERT_TRUE(tx.commit());
    }

    HttpReply get(const std::string& target) {
        return request(port, "GET", target, {{"Authorization", "Bearer " + token}});
    }
};

TEST_P(LargeLists, PageLargerThanAPieceIsSentInPiecesWhole) {
    const int count = 2100;  // three pieces
    add_properties(count);
    auto all = get("/api/v1/prop/?limit=-1");
    ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
    EXPECT_EQ(all.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(all.has_header("content-length"));
    ASSERT_TRUE(all.complete);
    auto body = nlohmann::json::parse(all.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << all.body.substr(all.body.size() - 200);
    EXPECT_EQ(body["meta"]["message"], "Data berhasil diambil");
    EXPECT_EQ(body["pagination"]["last_page"], -count);
    ASSERT_EQ(body["data"].size(), static_cast<std::size_t>(count));

    // The same rows, embeds and order as the list read in pages that are answered whole.
    nlohmann::json paged = nlohmann::json::array();
    for (int page = 1; page <= 3; ++page) {
        auto part = get("/api/v1/prop/?limit=1000&page=" + std::to_string(page));
        ASSERT_EQ(part.status, 200);
        EXPECT_TRUE(part.has_header("content-length"));
        auto rows = nlohmann::json::parse(part.body)["data"];
        for (auto& row : rows) paged.push_back(row);
    }
    EXPECT_EQ(body["data"], paged);
    int pictures = 0, prices = 0;
    for (const auto& row : body["data"]) {
        EXPECT_TRUE(row.contains("user"));
        pictures += static_cast<int>(row["gambar"].size());
        prices += static_cast<int>(row["price"].size());
    }
    EXPECT_EQ(pictures, 3);
    EXPECT_EQ(prices, 3);
}

TEST_P(LargeLists, ConnectionCarriesOnAfterAnAnswerInPieces) {
    add_properties(1500);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string head =
        " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    ASSERT_TRUE(send_all(fd, "GET /api/v1/prop/?limit=2000" + head));
    auto large = read_reply(fd);
    ASSERT_TRUE(send_all(fd, "GET /api/v1/prop/?limit=2" + head));
    auto small = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(large.status, 200);
    EXPECT_TRUE(large.complete);
    EXPECT_EQ(nlohmann::json::parse(large.body)["data"].size(), 1500u);
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(nlohmann::json::parse(small.body)["data"].size(), 2u);
}

TEST_P(LargeLists, PageThatFitsOnePieceIsAnsweredWhole) {
    // No properties: their empty list is null, as on a small page.
    for (const char* query : {"limit=-1", "limit=5000"}) {
        auto none = get(std::string("/api/v1/prop/?") + query);
        EXPECT_EQ(none.status, 200) << query;
        EXPECT_TRUE(none.has_header("content-length")) << query;
        EXPECT_EQ(nlohmann::json::parse(none.body)["data"], nullptr) << query;
    }
    add_properties(30);
    auto some = get("/api/v1/prop/?limit=-1");
    EXPECT_TRUE(some.has_header("content-length"));
    EXPECT_EQ(nlohmann::json::parse(some.body)["data"].size(), 30u);
    EXPECT_EQ(some.body, get("/api/v1/prop/?limit=-1").body);
}

INSTANTIATE_TEST_SUITE_P(Backends, LargeLists, ::testing::ValuesIn(kBackends), backend_name);

}  // namespace
