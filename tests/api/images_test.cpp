// Images over HTTP on each backend, stored by the local upload back end and fetched back from
// the service at their addresses.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "storage/storage_fixture.hpp"
#include "storage/upload.hpp"
#include "upload_fixture.hpp"

using namespace lw;
using namespace lw::test;

// Fixture for pictures sent as multipart forms to a service that stores them on local disk. The
// tests follow each upload from the form to the address in the answer, on to the row read back
// through the API and to the file on disk. ServedUploads below builds on it to fetch the files
// over HTTP as well.
class Gambars : public LocalUploadTest {
  protected:
    // A form with text fields and, unless told otherwise, a picture in the part "gambar".
    static std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::optional<File>& file = File{"gambar", "a.png", "PNGDATA"}) {
        // The qualified name is needed because this form() hides the base one. Without it the call
        // would resolve to this function again and recurse without end.
        return LocalUploadTest::form(fields, file);
    }

    // Gives the start of the address expected for an upload made today: property, room, then year,
    // month and day. Month and day are padded to two digits, so month 3 becomes 03. The file name
    // is not included, since the tests cannot predict it.
    static std::string today_folder(int property, int room) {
        auto m = storage::upload_moment(std::chrono::system_clock::now());
        char date[32];
        std::snprintf(date, sizeof date, "%04d/%02u/%02u", m.year, m.month, m.day);
        return "http://app/public/data_upload/images/" + std::to_string(property) + "/" +
               std::to_string(room) + "/" + date + "/";
    }
};

TEST_P(Gambars, CreateStoresTheFileAndItsAddress) {
    // The form also sends path and id, two values that the service has to decide for itself. The
    // checks below show that neither client.png nor 99 is taken over.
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
    // Only the folder and the extension are compared, because the service picks the name between
    // them.
    EXPECT_EQ(path.rfind(today_folder(3, 7), 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".png");
    // file_of() turns the answered address into the path on disk, so this compares the stored
    // bytes with those that were sent.
    EXPECT_EQ(read_file(file_of(path)), "PNGDATA");

    // The row holds the address, not the client's path.
    auto read = call("GET", "/api/v1/gambars/" + id_text(created));
    EXPECT_EQ(read.body["data"]["path"], path);
    EXPECT_EQ(read.body["data"]["property_id"], 3);

    // The search goes by property_id: 3 finds the picture. A search with no match still answers an
    // empty array for data, not null.
    auto list = call("GET", "/api/v1/gambars/?search=3");
    EXPECT_EQ(list.body["pagination"]["total_data"], 1);
    EXPECT_EQ(call("GET", "/api/v1/gambars/?search=4").body["data"], nlohmann::json::array());
    auto bad = call("GET", "/api/v1/gambars/?search=abc");
    EXPECT_EQ(bad.status, 400);
    // A failed list differs from other failures in answering an empty array as its pagination.
    EXPECT_EQ(bad.body["pagination"], nlohmann::json::array());
}

TEST_P(Gambars, RefusedCreatesLeaveNoRowAndNoFile) {
    const std::vector<std::pair<std::string, std::string>> ids{{"property_id", "1"},
                                                               {"room_id", "2"}};
    // message is searched for as a part of the answered message, so a case may name just the piece
    // that matters. The extension check is case-sensitive, kMaxFileSize + 1 is the smallest size
    // that is too large, and an empty JSON body is answered with EOF instead of the content-type
    // message that a non-empty one gets.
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
    // The "text id" case carries a good picture, so an empty folder also shows that an id that
    // does not parse leaves no file behind.
    EXPECT_TRUE(stored_files().empty());
}

TEST_P(Gambars, UpdateStoresUnderTheBodysIds) {
    auto created = call("POST", "/api/v1/gambars/", form({{"property_id", "3"}, {"room_id", "7"}}),
                        kMultipart);
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id = id_text(created);
    // Kept until the end of the test, to show that neither the updates nor the delete remove the
    // first file.
    std::string first = created.body["data"]["path"];

    // Changes both ids and the picture at once. The new file must go under the ids sent in this
    // form, 5 and 6, not under the 3 and 7 the row had until now.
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
    // One create and two updates have each written a file, and an update does not remove the file
    // it replaces, so there are three.
    EXPECT_EQ(stored_files().size(), 3u);

    // Most of these cases send a valid picture or a good id alongside the one thing that is wrong,
    // so each message can be traced to a single cause. Id 0 is answered like a missing row, while
    // x is refused as an id before any row is looked for.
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
    // Still three files, so a refused update stores nothing, even for a missing row where the
    // picture itself was acceptable.
    EXPECT_EQ(stored_files().size(), 3u);
    // The row still points at the third file, so the refused updates did not change it either.
    EXPECT_EQ(call("GET", "/api/v1/gambars/" + id).body["data"]["path"], third);

    // A missing image reads as a failed read; delete answers null and keeps the file.
    for (std::string missing : {"4242", "0", "-3"}) {
        // A read reports a missing row with this message, while update and delete answer "Data
        // tidak ditemukan" for the same situation.
        EXPECT_EQ(message(call("GET", "/api/v1/gambars/" + missing)), "Gagal mengambil data");
    }
    auto removed = call("DELETE", "/api/v1/gambars/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["data"], nullptr);
    // The second delete finds no row, which shows that the first one really removed it.
    EXPECT_EQ(message(call("DELETE", "/api/v1/gambars/" + id)), "Data tidak ditemukan");
    // The file of the very first upload can still be read after two updates and the delete.
    EXPECT_EQ(read_file(file_of(first)), "PNGDATA");
    EXPECT_EQ(stored_files().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Gambars, ::testing::ValuesIn(kBackends), backend_name);

// MAIN_CLIENT_ORIGIN names the service itself, as on the default settings, so every address
// answered for an upload is one it serves. The database plays no part: SQLite alone.
class ServedUploads : public Gambars {
  protected:
    // The origin is worked out at the moment this is called, so port must have been chosen by
    // then. Otherwise the service would hand out addresses that it does not answer on.
    Env extra_env() const override {
        return {{"GCS_WHERE_FILE_STORED", "local"}, {"MAIN_CLIENT_ORIGIN", origin()}};
    }

    // Ends without a slash. target_of() counts on that, so that the slash stays at the front of
    // the request target.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // The request target of an address of this service.
    std::string target_of(const std::string& address) const {
        // The slash is part of the check so that a longer port number starting with the same
        // digits does not pass as this origin. Cutting off only the origin leaves a target that
        // starts with /public.
        EXPECT_EQ(address.rfind(origin() + "/", 0), 0u) << address;
        return address.substr(origin().size());
    }

    HttpReply fetch(const std::string& target, std::map<std::string, std::string> headers = {},
                    const std::string& method = "GET") {
        return request(port, method, target, headers);
    }
};

TEST_P(ServedUploads, APictureIsFetchedAtItsAnsweredAddress) {
    // The size comes back below as the content length and as the total in the content range.
    const std::string bytes = png_bytes(5000);
    auto created = call(
        "POST", "/api/v1/gambars/",
        form({{"property_id", "3"}, {"room_id", "7"}}, File{"gambar", "a.png", bytes}), kMultipart);
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string target = target_of(created.body["data"]["path"]);
    EXPECT_EQ(target.rfind("/public/data_upload/images/3/7/", 0), 0u) << target;
    // The service's umask: the file and the folders made for it are not the world's to read.
    const std::string stored =
        upload_root() + target.substr(std::string("/public/data_upload").size());
    // 0640 lets the owner write and the group read, and 0750 does the same for the folder with the
    // search bit added. Others get nothing in either case.
    for (const auto& [path, mode] :
         {std::pair(stored, 0640),
          std::pair(std::filesystem::path(stored).parent_path().string(), 0750)}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits of st_mode, which would otherwise make the comparison
        // fail for the file and the folder alike.
        EXPECT_EQ(info.st_mode & 0777, static_cast<unsigned>(mode)) << path;
    }

    auto got = fetch(target);
    ASSERT_EQ(got.status, 200) << got.body;
    // Compared inside EXPECT_TRUE, so a mismatch does not print 5000 binary bytes to the log.
    EXPECT_TRUE(got.body == bytes);
    EXPECT_EQ(got.header("content-type"), "image/png");
    EXPECT_FALSE(got.has_header("content-disposition"));
    EXPECT_EQ(got.headers.count("x-content-type-options"), 1u);
    // Tells browsers to keep to the declared type and not guess another one from the content.
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");

    // HEAD must answer with the headers of the GET, including the full length of 5000, but with no
    // body.
    auto head = fetch(target, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "5000");
    EXPECT_EQ(head.header("content-type"), "image/png");
    EXPECT_EQ(head.body, "");

    // Both ends of a byte range are inclusive, so 0-7 asks for eight bytes, the first eight of the
    // file.
    auto part = fetch(target, {{"Range", "bytes=0-7"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(0, 8));
    EXPECT_EQ(part.header("content-range"), "bytes 0-7/5000");
    EXPECT_EQ(part.header("content-type"), "image/png");

    // Sends the service's own Last-Modified value back to it. The file has not changed since, so
    // the answer is 304 without a body.
    auto unchanged = fetch(target, {{"If-Modified-Since", got.header("last-modified")}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
}

// The type comes from the bytes by the rule the buckets are given, whatever the name says:
// active content is only ever a download.
TEST_P(ServedUploads, ContentIsServedAsItsBytesAllow) {
    for (const auto& expected : expected_objects()) {
        std::string what = expected.sample.what;
        // The sample's name becomes part of a folder, a file name and a request path, and a space
        // could not stand in the request line as it is.
        std::replace(what.begin(), what.end(), ' ', '-');
        // Each sample is served under two names, one that claims to be a picture and one with an
        // extension made from the sample's name. The expected headers are the same for both, so
        // the name has no say in them.
        for (const std::string& name : {std::string("photo.png"), "file." + what}) {
            SCOPED_TRACE(what + " as " + name);
            const std::string relative = "samples/" + what + "/" + name;
            // Written straight into the folder, because many of these names would not get past the
            // extension check of an upload.
            write_file(upload_root() + "/" + relative, expected.sample.bytes);
            auto got = fetch("/public/data_upload/" + relative);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, expected.sample.bytes);
            EXPECT_EQ(got.header("content-type"), expected.type);
            EXPECT_EQ(got.header("content-disposition"), expected.disposition);
            // Compares the presence of the header as well, since an empty value and an absent
            // header can look alike in the check before.
            EXPECT_EQ(got.has_header("content-disposition"), !expected.disposition.empty());
        }
    }
}

TEST_P(ServedUploads, OnlyFilesInTheUploadFolderAreServed) {
    write_file(upload_root() + "/images/1/1/a.png", png_bytes());
    // Lies one level above the upload folder, exactly where /../secret.txt would lead if the dots
    // were followed.
    write_file(service->dir() + "/public/secret.txt", "do not serve");
    // Opening a FIFO for reading normally blocks until somebody writes to it, so a handler that
    // opened it like a file could hang. The 404 expected below means that it is recognised as not
    // being a regular file.
    ASSERT_EQ(::mkfifo((upload_root() + "/images/pipe.png").c_str(), 0600), 0);
    // The control for the cases below: an ordinary file in the same folder is served, so their
    // refusals are not due to a wrong folder or a wrong path.
    ASSERT_EQ(fetch("/public/data_upload/images/1/1/a.png").status, 200);

    // Paths with dot segments, with an encoded slash or backslash, or with encoded control
    // characters such as %00, %0d and %0a are malformed and get 400. Well-formed paths that do not
    // lead to a regular file get 404: folders, the FIFO, missing files, and a file name with a
    // slash after it.
    struct Case {
        std::string path;  // after /public/data_upload, as sent
        int status;
    } cases[] = {
        {"/../secret.txt", 400},
        {"/images/../../secret.txt", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/images/..%2f..%2fsecret.txt", 400},
        {"/..%5csecret.txt", 400},
        {"/images/1/1/a.png%00.html", 400},
        {"/images/1/1/a.png%0d%0aX-Injected:%201", 400},
        {"/%0d%0a%0d%0a<html>", 400},
        {"/%0a", 400},
        {"/images", 404},
        {"/images/", 404},
        {"/images/1/1/", 404},
        {"/", 404},
        {"/images/1/1/index.html", 404},
        {"/images/pipe.png", 404},
        {"/images/1/1/missing.png", 404},
        {"/images/1/1/a.png/", 404},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            // The request is written out by hand so that the path reaches the service exactly as
            // listed. An HTTP client might resolve the dots or encode the characters again before
            // sending.
            auto reply =
                exchange_raw(port, std::string(method) + " /public/data_upload" + c.path +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(reply.status, c.status) << method << " " << c.path;
            EXPECT_EQ(reply.body.find("do not serve"), std::string::npos) << c.path;
            EXPECT_EQ(reply.body.find("<pre>"), std::string::npos) << c.path;  // no listing
            // If the decoded line break from the path were copied into a header, the text after it
            // would appear as a header of its own.
            EXPECT_FALSE(reply.has_header("x-injected")) << c.path;
            // A folder asked for without its final slash must not be answered with a redirect
            // either, since that would reveal that the folder exists.
            EXPECT_FALSE(reply.has_header("location")) << c.path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServedUploads, ::testing::Values("sqlite"), backend_name);

// Without the local back end, or with UPLOADS_SERVE=false, the path is not this service's;
// the default is the control that the file is where it would be served from.
TEST(UploadsServe, OnlyLocalStorageServesUploadsAndOnlyWhenLeftOn) {
    struct Case {
        std::string name;
        Env env;
        int status;
    } cases[] = {
        {"local, by default", {{"GCS_WHERE_FILE_STORED", "local"}}, 200},
        {"local, switched off",
         {{"GCS_WHERE_FILE_STORED", "local"}, {"UPLOADS_SERVE", "false"}},
         404},
        {"s3",
         {{"GCS_WHERE_FILE_STORED", "s3"},
          {"NAME_BUCKET", "b"},
          {"DO_ENDPOINT", "http://localhost:1"}},
         404},
        {"no back end", {}, 404},
    };
    // Not a const reference, because each case's environment is completed here with the mode that
    // they all share.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.env["MAIN_MODE"] = "release";
        ServiceProcess service(c.env);
        // The same file is put in the same place for each case, so a 404 comes from the settings
        // and not from a missing file.
        write_file(service.dir() + "/public/data_upload/user/a.png", png_bytes());
        ASSERT_TRUE(service.start()) << service.err();
        const int port = service.port();
        // GET and HEAD must agree, so that a path which is not served does not show through the
        // other method.
        EXPECT_EQ(request(port, "GET", "/public/data_upload/user/a.png").status, c.status);
        EXPECT_EQ(request(port, "HEAD", "/public/data_upload/user/a.png").status, c.status);
    }
}
