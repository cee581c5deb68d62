// Payment methods over HTTP on each backend, pictures stored by the local upload back end.
#include "booking_fixture.hpp"
#include "storage/upload.hpp"

using namespace lw;
using namespace lw::test;

// Drives the payment method routes over HTTP and checks the answer, the row read back and the
// files in the upload folder against one another. Creates and picture changes send a multipart
// picture part built here; refusals are judged by what they leave behind, with rows and files
// counted after a run of bad requests. Those counts and the literal ids 1 to 4 need an empty table
// and an empty folder at the start of a test.
class PaymentMethods : public BookingTest {
  protected:
    // The route wants the picture in the part called gambar. The same three bytes of text are
    // accepted as a.png and c.jpeg but refused as a.gif, so here the extension decides and the
    // content does not.
    static File picture(const std::string& name = "a.png", const std::string& content = "PNG") {
        return {"gambar", name, content};
    }
    // rfind with position 0 can match at index 0 and nowhere else, which makes it a prefix test.
    static bool is_pmet_address(const std::string& address) {
        return address.rfind("http://app/public/data_upload/pmet/", 0) == 0;
    }
    Answer create(const std::string& nama, const std::string& bank) {
        return call("POST", "/api/v1/payment_method/",
                    form({{"nama", nama}, {"nama_bank", bank}}, picture()), kMultipart);
    }
};

TEST_P(PaymentMethods, FiveOperations) {
    check_crud({.path = "/api/v1/payment_method/",
                .made = {{"nama", "BCA"},
                         {"no_rek", "123"},
                         {"nama_rek", "Ani"},
                         {"nama_bank", "Bank BCA"},
                         {"image", "client.png"}},
                .changed = {{"no_rek", "456"}, {"image", "given.png"}},
                .kept = "nama_rek",
                .delete_answers_row = false,
                .picture = picture()});
}

TEST_P(PaymentMethods, CreateStoresThePictureAndItsAddress) {
    // The client's own image text is sent on purpose: the answer has to carry the address of the
    // stored file instead of client.png.
    auto created =
        call("POST", "/api/v1/payment_method/",
             form({{"nama", "BCA"}, {"image", "client.png"}}, picture("b.jpg", "JPG")), kMultipart);
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string image = created.body["data"]["image"];
    EXPECT_TRUE(is_pmet_address(image)) << image;
    EXPECT_EQ(image.substr(image.size() - 4), ".jpg");
    EXPECT_EQ(call("GET", "/api/v1/payment_method/" + id_text(created)).body["data"]["image"],
              image);
    EXPECT_EQ(stored_files().size(), 1u);

    // A delete keeps the file.
    EXPECT_EQ(call("DELETE", "/api/v1/payment_method/" + id_text(created)).status, 200);
    EXPECT_EQ(stored_files().size(), 1u);
}

TEST_P(PaymentMethods, RefusedCreatesStoreNoRowAndNoFile) {
    const std::vector<std::pair<std::string, std::string>> fields{{"nama", "BCA"}};
    // An empty message leaves the text open: such a case is checked for status 400 and null data
    // alone.
    struct Case {
        std::string name, body, content_type, message;
    } cases[] = {
        {"json", R"({"nama":"BCA"})", "application/json",
         "request Content-Type isn't multipart/form-data"},
        {"no picture", form(fields), kMultipart, "http: no such file"},
        {"another part", form(fields, File{"image", "a.png", "X"}), kMultipart,
         "http: no such file"},
        {"gif", form(fields, picture("a.gif")), kMultipart, storage::kBadExtension},
        {"upper-case extension", form(fields, picture("a.PNG")), kMultipart,
         storage::kBadExtension},
        {"bad created_at", form({{"created_at", "yesterday"}}, picture()), kMultipart, ""},
        {"malformed json", "{", "application/json", ""},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/payment_method/", c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(message(a), c.message) << c.name;
        }
        EXPECT_EQ(a.body["data"], nullptr) << c.name;
    }
    // Counted once after the loop, so a row or file left by one of the refused requests shows up
    // here, though not which request left it.
    EXPECT_EQ(call("GET", "/api/v1/payment_method/").body["pagination"]["total_data"], 0);
    EXPECT_TRUE(stored_files().empty());
}

TEST_P(PaymentMethods, PictureRouteLooksTheRowUpFirst) {
    auto created = create("BCA", "Bank BCA");
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string id = id_text(created);
    std::string before = created.body["data"]["image"];

    auto replaced =
        call("PUT", "/api/v1/payment_method/pmet/" + id, form({}, picture("c.jpeg")), kMultipart);
    ASSERT_EQ(replaced.status, 200) << replaced.raw;
    EXPECT_EQ(message(replaced), "Data berhasil diupdate");
    EXPECT_EQ(replaced.body["data"], nullptr);
    EXPECT_FALSE(replaced.body["meta"]["is_paginated"]);
    std::string after = call("GET", "/api/v1/payment_method/" + id).body["data"]["image"];
    EXPECT_NE(after, before);
    EXPECT_TRUE(is_pmet_address(after)) << after;
    EXPECT_EQ(stored_files().size(), 2u);

    // The missing row comes with a good picture, so a file stored ahead of the lookup would raise
    // the count checked below. The last three cases use the outer id, that of the existing row.
    struct Case {
        std::string name, id, body, content_type, message;
    } cases[] = {
        {"missing row", "4242", form({}, picture()), kMultipart, "Data tidak ditemukan"},
        {"text id", "abc", form({}, picture()), kMultipart, "Invalid ID format"},
        {"json", id, "{}", "application/json", "request Content-Type isn't multipart/form-data"},
        {"no picture", id, form({{"nama", "x"}}), kMultipart, "http: no such file"},
        {"gif", id, form({}, picture("a.gif")), kMultipart, storage::kBadExtension},
    };
    for (const auto& c : cases) {
        auto a = call("PUT", "/api/v1/payment_method/pmet/" + c.id, c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(message(a), c.message) << c.name;
    }
    EXPECT_EQ(stored_files().size(), 2u);
    EXPECT_EQ(call("GET", "/api/v1/payment_method/" + id).body["data"]["image"], after);
}

TEST_P(PaymentMethods, DetailIdsAnswerTheParsersText) {
    // 99999999999999999999 has 20 digits and the largest signed 64-bit number has 19, so it is
    // whole but does not fit. The id 7 parses and fails in the lookup, since this test creates no
    // row.
    struct Case {
        std::string id, message;
    } cases[] = {
        {"xyz", "\"xyz\" is not a whole number"},
        {"1.5", "\"1.5\" is not a whole number"},
        {"99999999999999999999", "\"99999999999999999999\" is out of range"},
        {"-99999999999999999999", "\"-99999999999999999999\" is out of range"},
        {"7", "Data tidak ditemukan"},
    };
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/payment_method/" + c.id);
        EXPECT_EQ(a.status, 400) << c.id;
        EXPECT_EQ(message(a), c.message) << c.id;
    }
    EXPECT_EQ(message(call("DELETE", "/api/v1/payment_method/xyz")), "Invalid ID format");
}

TEST_P(PaymentMethods, ListsSearchNameAndBankExactly) {
    // The first element is spelled std::pair because the list's element type is deduced from it;
    // bare braces cannot supply one. The rows get ids 1 to 4 in this order, and the table below
    // names them.
    for (auto [nama, bank] : {std::pair{"BCA", "Bank BCA"},
                              {"BCA Syariah", "Bank BCA"},
                              {"Mandiri", "Mandiri"},
                              {"BCA", "Mandiri"}}) {
        ASSERT_EQ(create(nama, bank).status, 200);
    }
    // Newest first. A search compares the whole name: BCA finds rows 4 and 1 but not BCA Syariah
    // in row 2, and BC finds nothing. Two filters together must both match.
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"", {4, 3, 2, 1}},
        {"search=BCA", {4, 1}},
        {"nama_bank=Mandiri", {4, 3}},
        {"search=BCA&nama_bank=Mandiri", {4}},
        {"search=BC", {}},
    };
    for (const auto& c : cases) {
        auto a = call("GET", "/api/v1/payment_method/?" + c.query);
        ASSERT_EQ(a.status, 200) << c.query << a.raw;
        EXPECT_EQ(ids(a.body["data"]), c.ids) << c.query;
        EXPECT_EQ(a.body["pagination"]["total_data"], c.ids.size()) << c.query;
    }
    // Bank BCA holds rows 2 and 1, so with one row a page the second page shows row 1. The space
    // sent as %20 comes back as a plus sign in the link.
    auto page = call("GET", "/api/v1/payment_method/?nama_bank=Bank%20BCA&limit=1&page=2");
    EXPECT_EQ(ids(page.body["data"]), std::vector<std::int64_t>{1});
    EXPECT_EQ(page.body["pagination"]["prev_page_url"],
              "http://app/payment_method?page=1&limit=1&nama_bank=Bank+BCA");
}

// TEST_P bodies do not run until they are instantiated; this repeats them for each value in
// kBackends, with backend_name supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, PaymentMethods, ::testing::ValuesIn(kBackends), backend_name);
