// The local back end, the choice of back end, and what a refused or failed upload leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "storage_fixture.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw;
using namespace lw::test;

namespace {

// The tests use relative paths such as public/data_upload and count what lies under them, so each
// needs a working directory that holds nothing from another test.
class LocalUpload : public UploadTest {
  protected:
    // Settings are replaced before every test, because AnUnknownBackEndStoresNothing changes them
    // again in its loop and would otherwise leave its last value to the next test.
    void SetUp() override { config::replace_settings(storage_settings("local")); }

    static std::string path_of(const std::string& address) {
        const std::string origin = "http://localhost:3001/";
        EXPECT_TRUE(address.starts_with(origin)) << address;
        return address.substr(origin.size());
    }

    ScratchDirectory scratch_;
};

TEST_F(LocalUpload, StoresTheBytesUnderTheDatedFolder) {
    TestFile file{"photo.png", png_bytes(5000)};
    auto address = storage::SwitchUpload(file.part(), "/user");
    ASSERT_TRUE(address.ok()) << address.error();
    std::string path = path_of(*address);
    // The pattern must cover the whole path, so an extra folder or a suffix after .png fails as
    // well.
    EXPECT_TRUE(std::regex_match(
        path, std::regex(R"(public/data_upload/user/\d{4}/\d\d/\d\d/[0-9a-f-]{36}_\d+\.png)")))
        << path;
    EXPECT_EQ(read_file(path), file.bytes);
    EXPECT_EQ(files_under("public").size(), 1u);  // no temporary left beside it
}

// Only the upper size bound and the extension can refuse a file; zero bytes is a valid size and
// yields an ordinary file.
TEST_F(LocalUpload, AnEmptyFileWithAGoodNameIsStored) {
    TestFile empty{"blank.jpg", ""};
    auto address = storage::SwitchUpload(empty.part(), "/user");
    ASSERT_TRUE(address.ok()) << address.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(path_of(*address)));
    EXPECT_EQ(std::filesystem::file_size(path_of(*address)), 0u);
}

TEST_F(LocalUpload, FolderIgnoresLeadingSlashes) {
    TestFile file{"pic.jpeg", jpeg_bytes()};
    for (const char* folder : {"pmet", "/pmet", "//pmet"}) {
        auto address = storage::SwitchUpload(file.part(), folder);
        ASSERT_TRUE(address.ok()) << address.error();
        EXPECT_TRUE(path_of(*address).starts_with("public/data_upload/pmet/")) << *address;
    }
    // A count of three shows two things: the three spellings share one folder, and uploads of the
    // same file name do not overwrite each other.
    EXPECT_EQ(files_under("public/data_upload/pmet").size(), 3u);
}

TEST_F(LocalUpload, FilesAndFoldersFollowTheUmask) {
    // With 027, a file created as 0666 ends up 0640 and a folder created as 0777 ends up 0750. The
    // mask belongs to the whole process, so it is put back before an assertion can leave the test.
    mode_t previous = ::umask(027);
    TestFile file{"photo.png", png_bytes()};
    auto address = storage::SwitchUpload(file.part(), "/user");
    ::umask(previous);
    ASSERT_TRUE(address.ok()) << address.error();
    struct stat info {};
    ASSERT_EQ(::stat(path_of(*address).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat("public/data_upload/user", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(LocalUpload, AFileInTheWayOfTheFolderIsReported) {
    // A regular file takes the place of the folder, so the upload has to fail while creating
    // directories, before it has anything to write.
    write_file("public/data_upload", "not a folder");
    TestFile file{"photo.png", png_bytes()};
    auto address = storage::SwitchUpload(file.part(), "/user");
    ASSERT_FALSE(address.ok());
    // The message names the path component that is in the way, not the full dated folder that was
    // wanted.
    EXPECT_EQ(address.error(),
              "failed to create directory: mkdir public/data_upload: Not a directory");
    EXPECT_EQ(files_under("public"), std::vector<std::string>{"data_upload"});
}

TEST_F(LocalUpload, RefusedFilesCreateNothing) {
    // The first file has a good name, so only its size, one byte over the limit, can refuse it.
    // The last has real PNG bytes, so only the trailing space in its name can.
    const std::pair<TestFile, const char*> cases[] = {
        {{"huge.png", std::string(storage::kMaxFileSize + 1, '\0')}, storage::kFileTooLarge},
        {{"photo.gif", "GIF89a"}, storage::kBadExtension},
        {{"a.png ", png_bytes()}, storage::kBadExtension},
    };
    for (const auto& [file, error] : cases) {
        auto address = storage::SwitchUpload(file.part(), "/user");
        ASSERT_FALSE(address.ok());
        EXPECT_EQ(address.error(), error);
    }
    // Even the top folder is absent, so the checks must run before any directory is made.
    EXPECT_FALSE(std::filesystem::exists("public"));
}

// A write cut short by the file size limit: in a child, so the limit stays there.
TEST_F(LocalUpload, AWriteCutShortLeavesNoFile) {
    TestFile file{"photo.png", png_bytes(200'000)};
    int pipe_fds[2];
    // Created before the fork so that both processes hold it: gtest results recorded in the child
    // would be lost, so the child sends its outcome back as text.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    // SIGXFSZ kills a process by default; once it is ignored, the write fails with EFBIG instead
    // and the upload code can clean up. The child leaves through _exit, so it runs neither the
    // fixture's destructors nor the parent's checks.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{50'000, 50'000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Calls the local back end directly, with the preparation step done by hand, instead of
        // going through SwitchUpload.
        auto address = storage::UploadFileInternal(file.part(), "/user",
                                                   *storage::prepare_upload(file.part()));
        // The "stored " prefix keeps an unexpected success from matching the pattern below, and
        // shows the address in the failure output.
        std::string text = address.ok() ? "stored " + *address : address.error();
        ssize_t ignored = ::write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reported;
    char buffer[512];
    // The parent has closed its own write end by now; otherwise read would never report the end of
    // the data after the child exits.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(std::regex_match(
        reported, std::regex(R"(write public/data_upload/user/.*\.png: File too large)")))
        << reported;
    EXPECT_TRUE(std::filesystem::is_directory("public/data_upload/user"));
    // The dated folders stay behind; only the partly written file has to go.
    EXPECT_EQ(files_under("public"), std::vector<std::string>{});
}

// The service binary with a file size limit below one upload: the write past it fails that
// upload as storage failures are answered, and the service goes on serving and storing.
TEST(LocalUploadService, AWritePastTheFileSizeLimitFailsThatUploadAlone) {
    // Well above the migrated SQLite file and its journal, well below the refused upload.
    constexpr rlim_t kLimit = 1024 * 1024;
    int port = free_port();
    ServiceProcess service({{"MAIN_PORT", std::to_string(port)},
                            {"MAIN_MODE", "release"},
                            {"MAIN_DB_IS_PORT", "true"},
                            {"MAIN_DB_DRIVER", "sqlite"},
                            {"MAIN_DB_NAME", "lodgeway.db"},
                            {"GCS_WHERE_FILE_STORED", "local"},
                            {"MAIN_CLIENT_ORIGIN", "http://app"}});
    // The database is prepared before the service starts, and before the limit is set, so neither
    // can disturb it.
    ProcessResult prepared = service.run({"migrate", "starter-role"});
    ASSERT_EQ(prepared.exit_status, 0) << prepared.err;
    // A free port, retried when another process takes it first.
    ASSERT_TRUE(service.start()) << service.err();
    // The retry may have settled on another port, so the number is read back before any request
    // uses it.
    port = service.port();
    // Lowered on the running process only, as an operator's limit would be.
    rlimit limit{};
    // The current values are read first so that only the soft limit changes and the hard limit is
    // passed back as it was.
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

    // Builds the multipart body by hand: each part opens with --B, a blank line separates its
    // headers from its value, and --B-- closes the form. The photo bytes go in raw, so they must
    // not contain a line starting with --B.
    auto enrol = [&](const std::string& email, const TestFile& photo) {
        std::string body;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"email", email},
                                          {"password", "rahasia"},
                                          {"role_id", "1"}}) {
            body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                    "\r\n";
        }
        body += "--B\r\nContent-Disposition: form-data; name=\"uphoto\"; filename=\"" +
                photo.filename + "\"\r\nContent-Type: image/png\r\n\r\n" + photo.bytes +
                "\r\n--B--\r\n";
        return request(port, "POST", "/api/v1/auth/register",
                       {{"Content-Type", "multipart/form-data; boundary=B"}}, body);
    };
    auto message = [](const HttpReply& reply) {
        // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
        // object, so the message is empty and the pattern check reports the raw body.
        auto body = nlohmann::json::parse(reply.body, nullptr, false);
        if (!body.is_object()) return std::string();
        return body.value(nlohmann::json::json_pointer("/meta/message"), std::string());
    };

    // Three times the limit, 3 MiB, yet it must stay within the service's own size check, or that
    // error would be answered instead of the write error.
    auto refused = enrol("big@mail.test", {"big.png", png_bytes(3 * kLimit)});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(std::regex_match(
        message(refused),
        std::regex(R"(write public/data_upload/user/\d{4}/\d\d/\d\d/.*\.png: File too large)")))
        << refused.body;

    // An unhandled SIGXFSZ would have ended the process, so an answer here proves it survived the
    // failed write.
    EXPECT_EQ(request(port, "GET", "/healthz").status, 200) << service.err();
    auto stored = enrol("small@mail.test", {"small.png", png_bytes(5000)});
    EXPECT_EQ(stored.status, 200) << stored.body;
    // The small photo alone: nothing is left of the refused one.
    EXPECT_EQ(files_under(service.dir() + "/public/data_upload").size(), 1u);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
}

// Any value but the three names stores nothing, checks nothing and reports nothing.
TEST_F(LocalUpload, AnUnknownBackEndStoresNothing) {
    // A .gif is refused by the local back end, so a successful result here shows that the
    // extension check did not run.
    TestFile gif{"anim.gif", "GIF89a"};
    // Names are matched exactly: a different case or a stray space makes a known name unknown.
    for (const char* backend : {"GCS", "S3", "Local", "", "ftp", "local ", " s3"}) {
        config::Settings s = storage_settings(backend);
        config::replace_settings(s);
        auto address = storage::SwitchUpload(gif.part(), "/user");
        ASSERT_TRUE(address.ok()) << backend << ": " << address.error();
        EXPECT_EQ(*address, "") << backend;
    }
    EXPECT_FALSE(std::filesystem::exists("public"));
}

}  // namespace
