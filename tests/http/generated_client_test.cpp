// A second client generator, as client developers use it: @hey-api/openapi-ts makes a fetch
// client from the served API document, tsc --strict --noUncheckedIndexedAccess compiles the
// flow written against it, and the flow runs against the service binary: a booking, then the
// failures a client must handle (a wrong password, the throttled eleventh sign-in, a missing
// order, a refused upload, a token ended by a later sign-in). Every answer, failures included,
// is checked against what the document declares for its status.
#include "client_workspace.hpp"

using namespace lw::test;
namespace fs = std::filesystem;

namespace {

const fs::path kNpmTools = LW_NPM_TOOLS;
const fs::path kClientSources = LW_CLIENT_SOURCES;

TEST(GeneratedClient, FlowAndFailuresMatchTheDocument) {
    std::string missing = missing_client_tools(kNpmTools, {"openapi-ts", "tsc"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The answer check is the typed client's.
    ClientWorkspace w = client_workspace(
        "generated-client", {kClientSources / "generated", kClientSources / "answer_check.ts"},
        kNpmTools);
    ASSERT_TRUE(w.failure.empty()) << w.failure;

    const fs::path log = w.work / "step.log";
    ASSERT_EQ(run_in(w.work,
                     "node node_modules/.bin/openapi-ts -i openapi.json -o gen "
                     "-c @hey-api/client-fetch --no-log-file",
                     log),
              0)
        << read_file(log);
    ASSERT_EQ(run_in(w.work, "node node_modules/.bin/tsc -p tsconfig.json", log), 0)
        << read_file(log);
    EXPECT_EQ(run_in(w.work, "node out/flow.js " + w.base, log), 0)
        << read_file(log) << "\nservice output:\n"
        << w.service->out() << w.service->err();
}

}  // namespace
