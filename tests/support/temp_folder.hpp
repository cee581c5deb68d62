#pragma once
// One folder for every file the tests write, so that a run leaves nothing behind and two runs
// on one machine never share a file.
#include <filesystem>
#include <string>

namespace lw::test {

// LW_TEST_TMPDIR when set (scripts/test makes it and removes it at the end); otherwise a
// folder of this process under the system's temporary folder, removed when the process exits.
const std::filesystem::path& test_temp_folder();

// A new, empty folder inside test_temp_folder() whose name starts with `prefix`.
std::filesystem::path make_temp_subfolder(const std::string& prefix);

}  // namespace lw::test
