// A TypeScript client typed only by the served API document (types generated with
// openapi-typescript, compiled with tsc --strict) runs a booking against the service binary;
// it checks every answer against the schema the document declares for it with ajv, so the
// test fails when the document and the real answers disagree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;
namespace fs = std::filesystem;

namespace {

const fs::path kNpmTools = LW_NPM_TOOLS;
const fs::path kClientSources = LW_CLIENT_SOURCES;

// Runs `command` in `dir`; the exit status, with the output in `log`.
int run_in(const fs::path& dir, const std::string& command, const fs::path& log) {
    const std::string line =
        "cd '" + dir.string() + "' && " + command + " > '" + log.string() + "' 2>&1";
    return std::system(line.c_str());
}

TEST(TypedClient, BookingThroughTheGeneratedTypesMatchesTheDocument) {
    const fs::path bin = kNpmTools / "node_modules/.bin";
    for (const char* tool : {"openapi-typescript", "tsc"}) {
        if (access((bin / tool).c_str(), X_OK) != 0)
            GTEST_SKIP() << (bin / tool) << " missing: run scripts/install-deps";
    }
    if (!fs::exists(kNpmTools / "node_modules/ajv-formats") ||
        std::system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node or ajv missing: run scripts/install-deps";

    ServiceProcess service({{"MAIN_DB_DRIVER", "sqlite"},
                            {"MAIN_DB_NAME", "lodgeway.db"},
                            {"MAIN_DB_IS_PORT", "true"},
                            {"JWT_SECRET", "typed-client-test-secret-of-32-bytes"},
                            {"JWT_TIME_TO_LIVE", "3600"},
                            {"GCS_WHERE_FILE_STORED", "local"},
                            {"MAIN_MODE", "release"}});
    auto prepared = service.run({"migrate", "seed", "starter-role"});
    ASSERT_EQ(prepared.exit_status, 0) << prepared.err;
    ASSERT_TRUE(service.start()) << service.err();
    const int port = service.port();

    const fs::path work = fs::path(service.dir()) / "client";
    fs::create_directories(work);
    for (const auto& source : fs::directory_iterator(kClientSources))
        fs::copy_file(source.path(), work / source.path().filename());
    fs::create_directory_symlink(kNpmTools / "node_modules", work / "node_modules");
    auto document = request(port, "GET", "/openapi.json");
    ASSERT_EQ(document.status, 200);
    write_file((work / "openapi.json").string(), document.body);

    const fs::path log = work / "step.log";
    ASSERT_EQ(
        run_in(work, "node node_modules/.bin/openapi-typescript openapi.json -o schema.d.ts", log),
        0)
        << read_file(log);
    ASSERT_EQ(run_in(work, "node node_modules/.bin/tsc -p tsconfig.json", log), 0)
        << read_file(log);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(run_in(work, "node out/client.js " + base, log), 0)
        << read_file(log) << "\nservice output:\n"
        << service.out() << service.err();
}

}  // namespace
