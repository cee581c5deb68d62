#pragma once
// Booking rows put in through the store and one check of the five operations shared by the
// booking resources.
#include "upload_fixture.hpp"

namespace lw::test {

class BookingTest : public LocalUploadTest {
  protected:
    struct Order {
        std::int64_t user = 0, property = 0, room = 0, tenant = 0;
        std::string status = "new";
        double hrg_value = 100;
        std::string user_nama = "own name";
    };
    std::int64_t put_order(const Order& o) {
        store::OrdersTables row;
        row.user_id = o.user;
        row.property_id = o.property;
        row.room_id = o.room;
        row.tenant_id = o.tenant;
        row.status = o.status;
        row.hrg_value = o.hrg_value;
        row.user_nama = o.user_nama;
        return put(row);
    }

    // One resource's five operations: `made` creates a row, `changed` sets some of its fields
    // and empties `kept`, which keeps its value. With a picture the create is a form of
    // `made`'s texts and that file.
    struct Crud {
        std::string path;  // the collection, with its trailing slash
        nlohmann::json made, changed;
        std::string kept;
        bool delete_answers_row;
        std::optional<File> picture = std::nullopt;
    };

    Answer create(const Crud& c) {
        auto body = c.made;
        body["id"] = 999;
        body["updated_at"] = "2020-01-02T03:04:05Z";
        if (!c.picture) return call("POST", c.path, body.dump());
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [key, value] : body.items())
            fields.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
        return call("POST", c.path, form(fields, c.picture), kMultipart);
    }

    // The members of a read that `like` has too: a detail may embed more.
    static nlohmann::json own_members(const nlohmann::json& read, const nlohmann::json& like) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : like.items()) {
            if (read.contains(key)) out[key] = read[key];
        }
        return out;
    }
    nlohmann::json read_data(const std::string& item, const nlohmann::json& like) {
        return own_members(call("GET", item).body["data"], like);
    }

    void check_crud(const Crud& c) {
        SCOPED_TRACE(c.path);
        auto created = create(c);
        ASSERT_EQ(created.status, 200) << created.raw;
        EXPECT_EQ(message(created), "Data berhasil ditambahkan");
        nlohmann::json data = created.body["data"];
        EXPECT_NE(data["id"], 999);
        EXPECT_EQ(data["updated_at"], nullptr);
        EXPECT_NE(data["created_at"], nullptr);
        for (const auto& [key, value] : c.made.items()) {
            if (!c.picture || key != "image") {
                EXPECT_EQ(data[key], value) << key;
            }
        }
        const std::string item = c.path + id_text(created);
        EXPECT_EQ(read_data(item, data), data);

        auto update = c.changed;
        update[c.kept] = "";
        auto updated = call("PUT", item, update.dump());
        ASSERT_EQ(updated.status, 200) << updated.raw;
        EXPECT_EQ(message(updated), "Data berhasil diupdate");
        for (const auto& [key, value] : c.changed.items()) data[key] = value;
        EXPECT_EQ(updated.body["data"], data);
        EXPECT_EQ(read_data(item, data), data);
        // The values already stored: found, so not a failure on any database.
        EXPECT_EQ(call("PUT", item, c.changed.dump()).status, 200);

        struct Refused {
            std::string method, path, body, message;
        } refused[] = {
            {"PUT", item, "{}", "Data gagal diupdate"},
            {"PUT", c.path + "4242", c.changed.dump(), "Data tidak ditemukan"},
            {"PUT", c.path + "abc", c.changed.dump(), "Invalid ID format"},
            {"DELETE", c.path + "1.5", "", "Invalid ID format"},
            {"DELETE", c.path + "99999999999999999999", "", "Invalid ID format"},
            {"GET", c.path + "0", "", "Data tidak ditemukan"},
            {"GET", c.path + "-3", "", "Data tidak ditemukan"},
            {"PUT", item, R"({"status":7})", ""},  // the binder's text
            {"POST", c.path, "{", ""},
        };
        for (const auto& r : refused) {
            auto a = call(r.method, r.path, r.body);
            EXPECT_EQ(a.status, 400) << r.method << " " << r.path << " " << r.body;
            if (!r.message.empty()) {
                EXPECT_EQ(message(a), r.message) << r.path;
            }
            EXPECT_EQ(a.body["data"], nullptr) << r.path;
        }
        EXPECT_EQ(read_data(item, data), data);

        auto removed = call("DELETE", item);
        ASSERT_EQ(removed.status, 200) << removed.raw;
        EXPECT_EQ(message(removed), "Data berhasil dihapus");
        EXPECT_EQ(removed.body["data"], c.delete_answers_row ? data : nlohmann::json());
        EXPECT_EQ(message(call("DELETE", item)), "Data tidak ditemukan");
        EXPECT_EQ(message(call("GET", item)), "Data tidak ditemukan");
    }
};

}  // namespace lw::test
