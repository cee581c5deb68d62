// A TypeScript client typed only by the served API document (types generated with
// openapi-typescript, compiled with tsc --strict) runs a booking against the service binary;
// it checks every answer against the schema the document declares for it with ajv, so the
// test fails when the document and the real answers disagree.
#include "client_workspace.hpp"

using namespace lw::test;
namespace fs = std::filesystem;

namespace {

const fs::path kNpmTools = LW_NPM_TOOLS;
const fs::path kClientSources = LW_CLIENT_SOURCES;

TEST(TypedClient, BookingThroughTheGeneratedTypesMatchesTheDocument) {
    std::string missing = missing_client_tools(kNpmTools, {"openapi-typescript", "tsc"});
    if (missing.empty() && !fs::exists(kNpmTools / "node_modules/ajv-formats"))
        missing = "ajv missing: run scripts/install-deps";
    if (!missing.empty()) GTEST_SKIP() << missing;
    ClientWorkspace w = client_workspace("client", {kClientSources}, kNpmTools);
    ASSERT_TRUE(w.failure.empty()) << w.failure;

    const fs::path log = w.work / "step.log";
    ASSERT_EQ(run_in(w.work,
                     "node node_modules/.bin/openapi-typescript openapi.json -o schema.d.ts", log),
              0)
        << read_file(log);
    ASSERT_EQ(run_in(w.work, "node node_modules/.bin/tsc -p tsconfig.json", log), 0)
        << read_file(log);
    EXPECT_EQ(run_in(w.work, "node out/client.js " + w.base, log), 0)
        << read_file(log) << "\nservice output:\n"
        << w.service->out() << w.service->err();
}

}  // namespace
