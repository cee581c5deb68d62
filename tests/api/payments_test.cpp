// Payments over HTTP on each backend: the five operations, the proof stored by the local back
// end on create and through pop/:id, and the bad input that stores nothing.
#include "storage/upload.hpp"
#include "upload_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Exercises the payment routes with multipart, JSON and URL-encoded bodies, where a proof file may
// come with the create or later through pop. A test creates its payments over HTTP, takes the
// proof's address from the answer or from a read, and goes through file_of and read_file to the
// stored bytes. Row and file counts show that a refusal left nothing behind, so they need an empty
// start.
class Payments : public LocalUploadTest {
  protected:
    static constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

    // The count comes from the pagination and not from the rows on the first page. A null there
    // makes get throw instead of passing for zero.
    std::int64_t total() {
        return call("GET", "/api/v1/payments/")
            .body["pagination"]["total_data"]
            .get<std::int64_t>();
    }

    // The proof travels in the part called proofpy. Its text is compared later with what read_file
    // returns.
    const File png{"proofpy", "proof.png", "PNGDATA"};
};

TEST_P(Payments, CreateStoresTheProofWhenOneCame) {
    // The id and the address text are there to be ignored: neither may reach the row. The hour is
    // written with one digit and has to come back as 09.
    const std::vector<std::pair<std::string, std::string>> fields{
        {"order_id", "7"},
        {"amount", "150000"},
        {"payment_date", "2024-06-10 9:05:00"},
        {"proof_of_payment", "client-text"},
        {"id", "99"}};
    auto with = call("POST", "/api/v1/payments/", form(fields, png), kMultipart);
    ASSERT_EQ(with.status, 200) << with.raw;
    EXPECT_EQ(message(with), "Data berhasil ditambahkan");
    // A reference into with.body, so with has to stay alive and unchanged while data is used.
    const auto& data = with.body["data"];
    EXPECT_NE(data["id"], 99);
    EXPECT_EQ(data["order_id"], 7);
    EXPECT_EQ(data["payment_date"], "2024-06-10T09:05:00Z");
    EXPECT_EQ(data["updated_at"], nullptr);
    std::string address = data["proof_of_payment"];
    EXPECT_NE(address.find("/public/data_upload/proof_of_payment/"), std::string::npos) << address;
    EXPECT_EQ(read_file(file_of(address)), "PNGDATA");
    auto read = call("GET", "/api/v1/payments/" + id_text(with));
    EXPECT_EQ(read.body["data"], data);

    // Without a proof part, and as JSON or URL-encoded bodies: no file and no address; the
    // client's text for the address is not kept.
    struct Case {
        std::string name, body, content_type;
    } cases[] = {
        {"multipart without proof", form(fields), kMultipart},
        {"json", R"({"order_id":7,"amount":5,"proof_of_payment":"client-text"})",
         "application/json"},
        {"url-encoded", "order_id=7&amount=5&proof_of_payment=client-text", kUrlEncoded},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/payments/", c.body, c.content_type);
        ASSERT_EQ(a.status, 200) << c.name << a.raw;
        EXPECT_EQ(a.body["data"]["proof_of_payment"], "") << c.name;
        EXPECT_EQ(a.body["data"]["order_id"], 7) << c.name;
    }
    // The one file belongs to the first create; the three bodies of the loop add rows but no
    // files, which makes 4 rows.
    EXPECT_EQ(stored_files().size(), 1u);
    EXPECT_EQ(total(), 4);

    // Without a date the payment holds the zero date-time.
    auto undated = call("POST", "/api/v1/payments/", R"({"amount":1})");
    EXPECT_EQ(undated.body["data"]["payment_date"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(call("GET", "/api/v1/payments/" + id_text(undated)).body["data"]["payment_date"],
              "0001-01-01T00:00:00Z");

    // Listed by order.
    auto mine = call("GET", "/api/v1/payments/?search=7");
    // Five payments exist by now, but the undated one was sent without order 7 and is left out.
    EXPECT_EQ(mine.body["pagination"]["total_data"], 4);
    EXPECT_EQ(mine.body["data"].size(), 4u);
}

TEST_P(Payments, RefusedCreatesStoreNoRowAndNoFile) {
    const std::vector<std::pair<std::string, std::string>> ok_fields{{"order_id", "1"}};
    // message is a fragment to look for in the answer. The oversized file is one byte past
    // kMaxFileSize; its text is built with parentheses because braces would be taken as a list of
    // characters. The bad date, a 30 February, comes with a good file that must not stay behind.
    struct Case {
        std::string name, body, content_type, message;
    } cases[] = {
        {"gif", form(ok_fields, File{"proofpy", "a.gif", "GIF"}), kMultipart,
         storage::kBadExtension},
        {"upper-case extension", form(ok_fields, File{"proofpy", "a.PNG", "X"}), kMultipart,
         storage::kBadExtension},
        {"too large",
         form(ok_fields, File{"proofpy", "a.png", std::string(storage::kMaxFileSize + 1, 'x')}),
         kMultipart, storage::kFileTooLarge},
        {"text amount", form({{"amount", "lots"}}, png), kMultipart, "invalid value \"lots\""},
        {"text order in a url-encoded body", "order_id=x", kUrlEncoded, "invalid value \"x\""},
        {"wrong json type", R"({"amount":"5"})", "application/json", "\"amount\": expected"},
        {"malformed json", R"({"amount":)", "application/json", "parse error"},
        {"empty json", "", "application/json", "EOF"},
        {"bad date with a file", form({{"payment_date", "2024-02-30 10:00:00"}}, png), kMultipart,
         "\"2024-02-30 10:00:00\""},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/v1/payments/", c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_NE(message(a).find(c.message), std::string::npos) << c.name << ": " << message(a);
        EXPECT_EQ(a.body["data"], nullptr) << c.name;
    }
    EXPECT_EQ(total(), 0);
    EXPECT_EQ(stored_files().size(), 0u);

    // A created_at the table record could not hold is not read at all.
    auto ignored = call("POST", "/api/v1/payments/", R"({"amount":3,"created_at":"yesterday"})");
    EXPECT_EQ(ignored.status, 200) << ignored.raw;
}

TEST_P(Payments, ProofRouteLooksTheRowUpBeforeStoring) {
    // Created from JSON and so without a file: the one file counted below comes from the pop
    // route.
    auto created = call("POST", "/api/v1/payments/", R"({"order_id":2,"amount":9})");
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id = id_text(created);

    auto replaced = call("PUT", "/api/v1/payments/pop/" + id, form({}, png), kMultipart);
    ASSERT_EQ(replaced.status, 200) << replaced.raw;
    EXPECT_EQ(message(replaced), "Data berhasil diupdate");
    EXPECT_EQ(replaced.body["data"], nullptr);
    // The PUT answered null data, so the address is taken from a read. It is copied into a string
    // because that answer is a temporary.
    std::string address = call("GET", "/api/v1/payments/" + id).body["data"]["proof_of_payment"];
    EXPECT_EQ(read_file(file_of(address)), "PNGDATA");
    EXPECT_EQ(stored_files().size(), 1u);

    // The id 0 is a valid number that no row has, so it fails in the lookup, while abc fails in
    // the parsing. Both come with a good proof, so a file stored too early would raise the count
    // checked below.
    struct Case {
        std::string name, path, body, content_type, message;
    } cases[] = {
        {"missing row", "/api/v1/payments/pop/4242", form({}, png), kMultipart,
         "Data tidak ditemukan"},
        {"id 0", "/api/v1/payments/pop/0", form({}, png), kMultipart, "Data tidak ditemukan"},
        {"bad id", "/api/v1/payments/pop/abc", form({}, png), kMultipart, "Invalid ID format"},
        {"no file", "/api/v1/payments/pop/" + id, form({{"amount", "1"}}), kMultipart,
         "http: no such file"},
        {"json", "/api/v1/payments/pop/" + id, R"({"amount":1})", "application/json",
         "request Content-Type isn't multipart/form-data"},
        {"gif", "/api/v1/payments/pop/" + id, form({}, File{"proofpy", "x.gif", "G"}), kMultipart,
         storage::kBadExtension},
    };
    for (const auto& c : cases) {
        auto a = call("PUT", c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(message(a), c.message) << c.name;
    }
    EXPECT_EQ(stored_files().size(), 1u);
    EXPECT_EQ(call("GET", "/api/v1/payments/" + id).body["data"]["proof_of_payment"], address);

    // A delete answers null and keeps the file.
    auto removed = call("DELETE", "/api/v1/payments/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["data"], nullptr);
    EXPECT_EQ(message(call("DELETE", "/api/v1/payments/" + id)), "Data tidak ditemukan");
    EXPECT_EQ(read_file(file_of(address)), "PNGDATA");
}

TEST_P(Payments, UpdateWritesSetFieldsOnly) {
    auto created = call("POST", "/api/v1/payments/",
                        R"({"order_id":2,"amount":9,"payment_method":"bank","status":"new"})");
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id = id_text(created);

    // Unlike create, this route keeps the address text the client sends. A zero amount is treated
    // as not sent, so the 9 stays.
    auto changed = call("PUT", "/api/v1/payments/" + id,
                        R"({"status":"paid","amount":0,"proof_of_payment":"http://x/p.png"})");
    ASSERT_EQ(changed.status, 200) << changed.raw;
    // auto makes a copy here. A reference would point into the temporary answer, which is gone at
    // the end of the statement, and read is compared again after the refused updates.
    auto read = call("GET", "/api/v1/payments/" + id).body["data"];
    EXPECT_EQ(changed.body["data"], read);
    EXPECT_EQ(read["status"], "paid");
    EXPECT_EQ(read["amount"], 9);  // 0 is not written
    EXPECT_EQ(read["proof_of_payment"], "http://x/p.png");

    // The values it already holds: counted as found on MySQL too.
    auto same = call("PUT", "/api/v1/payments/" + id, R"({"status":"paid","amount":9})");
    EXPECT_EQ(same.status, 200) << same.raw;

    // An empty text is skipped like a missing member, so a body of empty texts has nothing to
    // write and is answered like an empty object. Ids 0 and -1 parse and then match no row; abc,
    // 1.5 and the 20-digit value are refused as ids.
    struct Case {
        std::string name, path, body, message;
    } cases[] = {
        {"nothing set", "/api/v1/payments/" + id, "{}", "Data gagal diupdate"},
        {"empty texts", "/api/v1/payments/" + id, R"({"status":"","payment_date":""})",
         "Data gagal diupdate"},
        {"missing row", "/api/v1/payments/4242", R"({"status":"x"})", "Data tidak ditemukan"},
        {"id 0", "/api/v1/payments/0", R"({"status":"x"})", "Data tidak ditemukan"},
        {"negative id", "/api/v1/payments/-1", R"({"status":"x"})", "Data tidak ditemukan"},
        {"text id", "/api/v1/payments/abc", R"({"status":"x"})", "Invalid ID format"},
        {"fraction id", "/api/v1/payments/1.5", R"({"status":"x"})", "Invalid ID format"},
        {"huge id", "/api/v1/payments/99999999999999999999", R"({"status":"x"})",
         "Invalid ID format"},
    };
    for (const auto& c : cases) {
        auto a = call("PUT", c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(message(a), c.message) << c.name;
    }
    EXPECT_EQ(call("GET", "/api/v1/payments/" + id).body["data"], read);
    auto wrong = call("PUT", "/api/v1/payments/" + id, R"({"amount":"9"})");
    EXPECT_NE(message(wrong).find("\"amount\": expected"), std::string::npos) << message(wrong);
    for (std::string missing : {"4242", "0", "-3"}) {
        EXPECT_EQ(message(call("GET", "/api/v1/payments/" + missing)), "Data tidak ditemukan");
    }
    EXPECT_EQ(message(call("GET", "/api/v1/payments/abc")), "Invalid ID format");
    // search is read as an order number, so text is an error here and not an empty result. The
    // failed list answers its pagination as an empty array.
    auto bad_search = call("GET", "/api/v1/payments/?search=abc");
    EXPECT_EQ(bad_search.status, 400);
    EXPECT_EQ(bad_search.body["pagination"], nlohmann::json::array());
}

// kBackends supplies the parameter; adding a value there repeats the whole suite for it.
INSTANTIATE_TEST_SUITE_P(Backends, Payments, ::testing::ValuesIn(kBackends), backend_name);
