// Images over HTTP on each backend, stored by the local upload back end.
#include "storage/upload.hpp"
#include "upload_fixture.hpp"

using namespace lw;
using namespace lw::test;

class Gambars : public UploadTest {
  protected:
    // A form with text fields and, unless told otherwise, a picture in the part "gambar".
    static std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::optional<File>& file = File{"gambar", "a.png", "PNGDATA"}) {
        return UploadTest::form(fields, file);
    }

    static std::string today_folder(int property, int room) {
        auto m = storage::upload_moment(std::chrono::system_clock::now());
        char date[32];
        std::snprintf(date, sizeof date, "%04d/%02u/%02u", m.year, m.month, m.day);
        return "http://app/public/data_upload/images/" + std::to_string(property) + "/" +
               std::to_string(room) + "/" + date + "/";
    }
};

TEST_P(Gambars, CreateStoresTheFileAndItsAddress) {
    auto created =
        call("POST", "/api/v1/gambars/",
             form({{"property_id", "3"}, {"room_id", "7"}, {"path", "client.png"}, {"id", "99"}}),
             kMultipart);
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(message(created), "Data berhasil ditambahkan");
    const auto& data = created.body["data"];
    EXPECT_NE(data["id"], 99);
    EXPECT_EQ(data["updated_at"], nullptr);
    std::string path = data["path"];
    EXPECT_EQ(path.rfind(today_folder(3, 7), 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".png");
    EXPECT_EQ(read_file(file_of(path)), "PNGDATA");

    // The row holds the address, not the client's path.
    auto read = call("GET", "/api/v1/gambars/" + id_text(created));
    EXPECT_EQ(read.body["data"]["path"], path);
    EXPECT_EQ(read.body["data"]["property_id"], 3);

    auto list = call("GET", "/api/v1/gambars/?search=3");
    EXPECT_EQ(list.body["pagination"]["total_data"], 1);
    EXPECT_EQ(call("GET", "/api/v1/gambars/?search=4").body["data"], nlohmann::json::array());
    auto bad = call("GET", "/api/v1/gambars/?search=abc");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["pagination"], nlohmann::json::array());
}

TEST_P(Gambars, RefusedCreatesLeaveNoRowAndNoFile) {
    const std::vector<std::pair<std::string, std::string>> ids{{"property_id", "1"},
                                                               {"room_id", "2"}};
    struct Case {
        std::string name, body, content_type, message;
    } cases[] = {
        {"json", R"({"property_id":1})", "application/json",
         "request Content-Type isn't multipart/form-data"},
        {"url-encoded", "property_id=1", "application/x-www-form-urlencoded",
         "request Content-Type isn't multipart/form-data"},
        {"no file part", form(ids, std::nullopt), kMultipart, "http: no such file"},
        {"gif", form(ids, File{"gambar", "a.gif", "GIF"}), kMultipart, storage::kBadExtension},
        {"upper-case extension", form(ids, File{"gambar", "a.PNG", "X"}), kMultipart,
         storage::kBadExtension},
        {"no extension", form(ids, File{"gambar", "picture", "X"}), kMultipart,
         storage::kBadExtension},
        {"too large",
         form(ids, File{"gambar", "a.png", std::string(storage::kMaxFileSize + 1, 'x')}),
         kMultipart, storage::kFileTooLarge},
        {"text id", form({{"property_id", "abc"}}), kMultipart, "invalid value \"abc\""},
        {"empty json", "", "application/json", "EOF"},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/gambars/", c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << c.name << ": " << message(a);
        EXPECT_EQ(a.body["data"], nullptr) << c.name;
    }
    EXPECT_EQ(call("GET", "/api/v1/gambars/").body["pagination"]["total_data"], 0);
    EXPECT_TRUE(stored_files().empty());
}

TEST_P(Gambars, UpdateStoresUnderTheBodysIds) {
    auto created = call("POST", "/api/v1/gambars/", form({{"property_id", "3"}, {"room_id", "7"}}),
                        kMultipart);
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id = id_text(created);
    std::string first = created.body["data"]["path"];

    auto moved =
        call("PUT", "/api/v1/gambars/" + id,
             form({{"property_id", "5"}, {"room_id", "6"}}, File{"gambar", "b.jpg", "JPG1"}),
             kMultipart);
    ASSERT_EQ(moved.status, 200) << moved.raw;
    EXPECT_EQ(moved.body["data"]["property_id"], 5);
    EXPECT_EQ(moved.body["data"]["room_id"], 6);
    std::string second = moved.body["data"]["path"];
    EXPECT_EQ(second.rfind(today_folder(5, 6), 0), 0u) << second;
    EXPECT_EQ(read_file(file_of(second)), "JPG1");

    // Without ids the file goes under 0/0 and the row keeps its ids.
    auto kept = call("PUT", "/api/v1/gambars/" + id, form({}, File{"gambar", "c.jpeg", "JPG2"}),
                     kMultipart);
    ASSERT_EQ(kept.status, 200) << kept.raw;
    EXPECT_EQ(kept.body["data"]["property_id"], 5);
    std::string third = kept.body["data"]["path"];
    EXPECT_EQ(third.rfind(today_folder(0, 0), 0), 0u) << third;
    EXPECT_EQ(call("GET", "/api/v1/gambars/" + id).body["data"]["path"], third);
    EXPECT_EQ(stored_files().size(), 3u);

    struct Case {
        std::string name, path, body, content_type, message;
    } cases[] = {
        {"missing row", "/api/v1/gambars/4242", form({{"property_id", "1"}}), kMultipart,
         "Data tidak ditemukan"},
        {"id 0", "/api/v1/gambars/0", form({}), kMultipart, "Data tidak ditemukan"},
        {"no file", "/api/v1/gambars/" + id, form({{"room_id", "1"}}, std::nullopt), kMultipart,
         "http: no such file"},
        {"json", "/api/v1/gambars/" + id, R"({"room_id":1})", "application/json",
         "request Content-Type isn't multipart/form-data"},
        {"gif", "/api/v1/gambars/" + id, form({}, File{"gambar", "x.gif", "G"}), kMultipart,
         storage::kBadExtension},
        {"text id", "/api/v1/gambars/" + id, form({{"room_id", "x"}}), kMultipart,
         "invalid value \"x\""},
        {"bad id", "/api/v1/gambars/x", form({}), kMultipart, "Invalid ID format"},
    };
    for (const auto& c : cases) {
        auto a = call("PUT", c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << c.name << ": " << message(a);
    }
    EXPECT_EQ(stored_files().size(), 3u);
    EXPECT_EQ(call("GET", "/api/v1/gambars/" + id).body["data"]["path"], third);

    // A missing image reads as a failed read; delete answers null and keeps the file.
    for (std::string missing : {"4242", "0", "-3"}) {
        EXPECT_EQ(message(call("GET", "/api/v1/gambars/" + missing)), "Gagal mengambil data");
    }
    auto removed = call("DELETE", "/api/v1/gambars/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["data"], nullptr);
    EXPECT_EQ(message(call("DELETE", "/api/v1/gambars/" + id)), "Data tidak ditemukan");
    EXPECT_EQ(read_file(file_of(first)), "PNGDATA");
    EXPECT_EQ(stored_files().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Gambars, ::testing::ValuesIn(kBackends), backend_name);
