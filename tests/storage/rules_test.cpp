// The pure rules of the upload service: checks, names, folders, keys and addresses.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "net/http_client.hpp"
#include "storage/content_type.hpp"
#include "storage/s3.hpp"
#include "storage/upload.hpp"
#include "storage_fixture.hpp"
#include "util/uuid.hpp"

using namespace lw;
using namespace lw::storage;
using namespace std::chrono;

namespace {

// The limit itself is accepted and one byte more is refused. The oversized photo.gif breaks both
// rules and must report the size, which fixes the order of the two checks.
TEST(UploadChecks, SizeComesFirstThenTheExtension) {
    struct Case {
        std::size_t size;
        std::string name;
        const char* error;  // nullptr: accepted
    };
    // Only the extension of the name is judged, so folder parts do not matter. The entry built
    // with length 6 keeps its NUL: its extension is .png plus a zero byte, which a C string
    // comparison would wrongly accept.
    const Case cases[] = {
        {kMaxFileSize, "photo.png", nullptr},
        {kMaxFileSize + 1, "photo.png", kFileTooLarge},
        {kMaxFileSize + 1, "photo.gif", kFileTooLarge},
        {0, "empty.jpg", nullptr},
        {10, "photo.jpeg", nullptr},
        {10, "scan.final.jpeg", nullptr},
        {10, ".png", nullptr},
        {10, "../../x.png", nullptr},
        {10, "a\\b.png", nullptr},
        {10, "photo.PNG", kBadExtension},
        {10, "photo.gif", kBadExtension},
        {10, "photo", kBadExtension},
        {10, "photo.", kBadExtension},
        {10, "a.png ", kBadExtension},
        {10, std::string("a.png\0", 6), kBadExtension},
        {10, "dir.png/photo", kBadExtension},
        {10, "", kBadExtension},
    };
    for (const auto& c : cases) {
        Status checked = check_file(c.size, c.name);
        if (c.error) {
            EXPECT_EQ(checked.error(), c.error) << c.name << " " << c.size;
        } else {
            EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
        }
    }
}

TEST(UploadChecks, ExtensionIsTakenAfterTheLastSlash) {
    // The extension runs from the last dot after the last slash, in its original case. A backslash
    // does not separate folders here, a final dot counts as an extension of its own, and a name
    // that starts with its only dot is all extension.
    const std::pair<std::string, std::string> cases[] = {
        {"photo.png", ".png"}, {"scan.final.jpeg", ".jpeg"},
        {"a.b/c", ""},         {"a/b.c.JPG", ".JPG"},
        {"noext", ""},         {"trailing.", "."},
        {"a\\b.png", ".png"},  {".png", ".png"},
        {"x/.jpg", ".jpg"},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(UploadNames, OneClockReadingGivesSecondsAndUtcDate) {
    // 00:30 on 10 June 2024 at +07:00 is 17:30 UTC on 9 June.
    auto instant = sys_days{2024y / June / 10} + minutes(30) - hours(7);
    // The added 999 milliseconds must be dropped, not rounded up, or the seconds would end in 201.
    UploadMoment m = upload_moment(instant + milliseconds(999));
    EXPECT_EQ(m.unix_seconds, 1717954200);
    EXPECT_EQ(m.year, 2024);
    EXPECT_EQ(m.month, 6u);
    EXPECT_EQ(m.day, 9u);
    // Month 6 and day 9 are padded to two digits. The folder follows the UTC date, so it says 09
    // although the clock at +07:00 already shows the 10th.
    EXPECT_EQ(dated_folder("/pmet", m), "public/data_upload/pmet/2024/06/09");
}

TEST(UploadNames, FoldersKeysAndLocalPaths) {
    UploadMoment m = upload_moment(sys_days{2024y / June / 10} + hours(12));
    // The parts are joined as id, underscore, seconds and extension; the extension brings its own
    // dot.
    std::string name = stored_name("0b9c3e1a-7c2f-4f5e-9a1b-2c3d4e5f6a7b", m.unix_seconds, ".png");
    EXPECT_EQ(name, "0b9c3e1a-7c2f-4f5e-9a1b-2c3d4e5f6a7b_1718020800.png");

    struct Case {
        std::string upload_path, key_folder, local;
    };
    // The two folder rules differ on purpose of these cases: dated_folder appends the upload path
    // exactly as given, so pmet yields data_uploadpmet, while local_folder drops leading slashes
    // and adds one. A leading backslash is not dropped but turned into a slash, which gives
    // data_upload//proof, and the file system reads that as a single slash.
    const Case cases[] = {
        {"/pmet", "public/data_upload/pmet/2024/06/10", "public/data_upload/pmet/2024/06/10"},
        {"pmet", "public/data_uploadpmet/2024/06/10", "public/data_upload/pmet/2024/06/10"},
        {"//user", "public/data_upload//user/2024/06/10", "public/data_upload/user/2024/06/10"},
        {"/images/12/7", "public/data_upload/images/12/7/2024/06/10",
         "public/data_upload/images/12/7/2024/06/10"},
        {"\\proof", "public/data_upload\\proof/2024/06/10", "public/data_upload//proof/2024/06/10"},
    };
    for (const auto& c : cases) {
        std::string folder = dated_folder(c.upload_path, m);
        EXPECT_EQ(folder, c.key_folder) << c.upload_path;
        std::string key = object_key(folder, name);
        // dated_folder leaves backslashes in place, so object_key has to replace them when it
        // joins the folder and the name.
        EXPECT_EQ(key.find('\\'), std::string::npos) << key;
        EXPECT_TRUE(key.ends_with("/2024/06/10/" + name)) << key;
        EXPECT_EQ(local_folder(c.upload_path, m), c.local) << c.upload_path;
        EXPECT_EQ(local_file_path(c.local, name), c.local + "/" + name);
    }
    EXPECT_EQ(object_key("public/data_upload\\proof/2024/06/10", "n.png"),
              "public/data_upload/proof/2024/06/10/n.png");
}

TEST(UploadNames, AddressesJoinWithExactlyOneSlash) {
    struct Case {
        std::string domain, bucket, key, address;
    };
    // Slashes at the end of the domain and at the start of the bucket are removed before joining,
    // and an empty bucket adds no segment. With an empty domain the address is a path that starts
    // with a slash.
    const Case cases[] = {
        {"https://cdn.example.com", "b", "public/k.png", "https://cdn.example.com/b/public/k.png"},
        {"https://cdn.example.com///", "b", "public/k.png",
         "https://cdn.example.com/b/public/k.png"},
        {"https://cdn.example.com/", "", "public/k.png", "https://cdn.example.com/public/k.png"},
        {"https://cdn.example.com", "/b", "public/k.png", "https://cdn.example.com/b/public/k.png"},
        {"", "b", "public/k.png", "/b/public/k.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bucket_address(c.domain, c.bucket, c.key), c.address) << c.domain;
    }
    EXPECT_EQ(local_address("http://localhost:3001//", "public/data_upload/user/n.png"),
              "http://localhost:3001/public/data_upload/user/n.png");
    // The key already starts with a slash, so the join must not add a second one.
    EXPECT_EQ(local_address("", "/public/x.png"), "/public/x.png");
}

TEST(UploadNames, UuidsAreVersionFourAndFresh) {
    // The fixed 4 is the version digit, and the group after it must start with 8, 9, a or b, the
    // variant bits of a random UUID.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // insert reports false for a value already in the set, so a repeated id fails here.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(UploadSettings, StorageTimeoutIsWholePositiveSeconds) {
    // Text that is not entirely digits, or is zero or negative, falls back to 60 seconds; 2s is
    // not read as 2. Values that are too large are capped at 86400, one day, instead of falling
    // back.
    const std::pair<std::string, long> cases[] = {
        {"", 60},   {"60", 60}, {"1", 1},   {"0", 60},
        {"-5", 60}, {"2s", 60}, {" 3", 60}, {"999999999", 86400},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(storage_timeout(text).count(), seconds) << text;
    }
}

TEST(UploadSettings, EndpointIsSchemeHostAndPort) {
    struct Case {
        std::string text, scheme, host, port;
    };
    // Without a scheme https is assumed, and a given scheme is lowercased. One trailing slash is
    // accepted, and the port stays empty when none is written, leaving the default to the caller.
    const Case good[] = {
        {"sgp1.digitaloceanspaces.com", "https", "sgp1.digitaloceanspaces.com", ""},
        {"https://sgp1.digitaloceanspaces.com", "https", "sgp1.digitaloceanspaces.com", ""},
        {"HTTP://localhost:9000/", "http", "localhost", "9000"},
        {"localhost:65535", "https", "localhost", "65535"},
    };
    for (const auto& c : good) {
        auto e = parse_endpoint(c.text);
        ASSERT_TRUE(e.ok()) << c.text << ": " << e.error();
        EXPECT_EQ(e->scheme, c.scheme) << c.text;
        EXPECT_EQ(e->host, c.host) << c.text;
        EXPECT_EQ(e->port, c.port) << c.text;
    }
    // Ports must lie between 1 and 65535, so both neighbours of that range are here. Paths, user
    // names, queries, spaces and bracketed IPv6 hosts are refused instead of being trimmed away.
    for (const char* bad : {"", "https://", "ftp://host", "://host", "host:0", "host:65536",
                            "host:port", "host:", "http://host/path", "http://user@host",
                            "host?x=1", "ho st", ".host", "http://[::1]:9000"}) {
        auto e = parse_endpoint(bad);
        ASSERT_FALSE(e.ok()) << bad;
        EXPECT_TRUE(e.error().starts_with("invalid endpoint \"")) << e.error();
    }
}

TEST(ContentType, ByContentNotByName) {
    // The lengths are passed explicitly because the literals contain zero bytes, and a string
    // built without them would end at the first one.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
    std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
    EXPECT_EQ(detect_content_type(png), "image/png");
    EXPECT_EQ(detect_content_type(jpeg + std::string(100, '\x10')), "image/jpeg");
    EXPECT_EQ(detect_content_type("just some words\n"), "text/plain");
    std::string type = detect_content_type(std::string("\x01\x02\x03\x04\xfe\xff", 6));
    // The exact type is left open for bytes of no particular format; callers only need some
    // answer.
    EXPECT_FALSE(type.empty());
    // Only the start is looked at, however large the file.
    EXPECT_EQ(detect_content_type(png + std::string(kMaxFileSize, '\0')), "image/png");
}

TEST(StoredType, OnlyPassiveImagesAndDocumentsKeepTheirType) {
    for (const char* passive : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
                                "image/tiff", "application/pdf"}) {
        StoredType stored = stored_type(passive);
        EXPECT_EQ(stored.content_type, passive);
        EXPECT_EQ(stored.content_disposition, "") << passive;
    }
    // The list of kept types is matched exactly: other case, a trailing space, a parameter, a
    // longer name or a bare image/ all miss it. Whatever misses becomes a generic binary sent as
    // an attachment, so a browser downloads it instead of rendering it.
    for (const char* active :
         {"text/html", "image/svg+xml", "application/javascript", "text/javascript", "text/plain",
          "application/xhtml+xml", "text/xml", "application/xml", "application/x-shockwave-flash",
          "application/octet-stream", "application/x-empty", "", "IMAGE/PNG", "image/png ",
          "image/png; charset=binary", "image/pngx", "image/"}) {
        StoredType stored = stored_type(active);
        EXPECT_EQ(stored.content_type, "application/octet-stream") << active;
        EXPECT_EQ(stored.content_disposition, "attachment") << active;
    }
}

// Content detection and the rule together, on the files the bucket tests upload.
TEST(StoredType, ScriptsAreDetectedForWhatTheyAreAndStoredAsDownloads) {
    // The detected type is checked first, so a sample cannot pass merely because detection failed
    // and fell through to the generic type.
    for (const auto& sample : test::active_samples()) {
        std::string detected = detect_content_type(sample.bytes);
        EXPECT_EQ(detected, sample.detected) << sample.what;
        EXPECT_EQ(stored_type(detected).content_type, "application/octet-stream") << sample.what;
    }
    // The counterpart: these samples must come through the same two steps with their detected type
    // unchanged.
    for (const auto& sample : test::passive_samples()) {
        std::string detected = detect_content_type(sample.bytes);
        EXPECT_EQ(detected, sample.detected) << sample.what;
        EXPECT_EQ(stored_type(detected).content_type, sample.detected) << sample.what;
    }
}

TEST(PercentEncoding, KeepsUnreservedCharactersOnly) {
    // The flag decides about the slash: true keeps it, as a path needs, and false turns it into
    // %2F, as a single query value needs.
    EXPECT_EQ(net::percent_encode("public/a b_1.png~", true), "public/a%20b_1.png~");
    EXPECT_EQ(net::percent_encode("public/a+b", false), "public%2Fa%2Bb");
    // Encoding works byte by byte, so one accented letter of two UTF-8 bytes becomes two escapes,
    // with uppercase hex digits.
    EXPECT_EQ(net::percent_encode("\xc3\xa9", false), "%C3%A9");
}

}  // namespace
