/*
 * Picks one root folder for the process and makes uniquely named folders below it. The root is
 * held in a function-local static, so it is made on first use and keeps its path for later calls.
 */
#include "support/temp_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace lw::test {

namespace {

std::filesystem::path made_folder(const std::filesystem::path& pattern_path) {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable copy.
    std::string pattern = pattern_path.string();
    if (!::mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern_path.string());
    }
    return pattern;
}

// Removes the per-process folder at exit. The service children never get here: they exec or
// _exit.
struct ProcessFolder {
    ProcessFolder()
        : path(made_folder(std::filesystem::temp_directory_path() / "lodgeway-tests-XXXXXX")) {}
    ~ProcessFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& test_temp_folder() {
    if (const char* shared = std::getenv("LW_TEST_TMPDIR"); shared && *shared) {
        static const std::filesystem::path folder = [&] {
            std::filesystem::create_directories(shared);
            return std::filesystem::path(shared);
        }();
        return folder;
    }
    static const ProcessFolder own;
    return own.path;
}

std::filesystem::path make_temp_subfolder(const std::string& prefix) {
    return made_folder(test_temp_folder() / (prefix + "XXXXXX"));
}

}  // namespace lw::test
