#pragma once
// What the TypeScript client tests share: the service binary on a fresh SQLite database with a
// first role, and a folder holding the client's sources, the npm tools and the served document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

namespace lw::test {

// Runs `command` in `dir`; the exit status, with the output in `log`.
inline int run_in(const std::filesystem::path& dir, const std::string& command,
                  const std::filesystem::path& log) {
    const std::string line =
        "cd '" + dir.string() + "' && " + command + " > '" + log.string() + "' 2>&1";
    return std::system(line.c_str());
}

// Why the client cannot be built here ("" when it can): a missing tool of `npm_tools`, or node.
inline std::string missing_client_tools(const std::filesystem::path& npm_tools,
                                        const std::vector<std::string>& tools) {
    for (const auto& tool : tools) {
        if (access((npm_tools / "node_modules/.bin" / tool).c_str(), X_OK) != 0)
            return tool + " missing: run scripts/install-deps";
    }
    if (std::system("node --version > /dev/null 2>&1") != 0) return "node missing";
    return "";
}

struct ClientWorkspace {
    std::unique_ptr<ServiceProcess> service;
    std::filesystem::path work;  // the sources, node_modules and openapi.json
    std::string base;            // the service's address
    std::string failure;         // empty when ready
};

// Starts the service and fills `name` in its folder with `sources` (files or folders' files).
inline ClientWorkspace client_workspace(const std::string& name,
                                        const std::vector<std::filesystem::path>& sources,
                                        const std::filesystem::path& npm_tools) {
    namespace fs = std::filesystem;
    ClientWorkspace w;
    w.service =
        std::make_unique<ServiceProcess>(Env{{"MAIN_DB_DRIVER", "sqlite"},
                                             {"MAIN_DB_NAME", "lodgeway.db"},
                                             {"MAIN_DB_IS_PORT", "true"},
                                             {"JWT_SECRET", "client-test-secret-of-32-bytes!!"},
                                             {"JWT_TIME_TO_LIVE", "3600"},
                                             {"GCS_WHERE_FILE_STORED", "local"},
                                             {"MAIN_MODE", "release"}});
    auto prepared = w.service->run({"migrate", "seed", "starter-role"});
    if (prepared.exit_status != 0) return w.failure = prepared.err, std::move(w);
    if (!w.service->start()) return w.failure = w.service->err(), std::move(w);
    w.work = fs::path(w.service->dir()) / name;
    fs::create_directories(w.work);
    for (const auto& source : sources) {
        if (fs::is_directory(source)) {
            for (const auto& file : fs::directory_iterator(source))
                if (file.is_regular_file())
                    fs::copy_file(file.path(), w.work / file.path().filename());
        } else {
            fs::copy_file(source, w.work / source.filename());
        }
    }
    fs::create_directory_symlink(npm_tools / "node_modules", w.work / "node_modules");
    const int port = w.service->port();
    auto document = request(port, "GET", "/openapi.json");
    if (document.status != 200) return w.failure = "GET /openapi.json failed", std::move(w);
    write_file((w.work / "openapi.json").string(), document.body);
    w.base = "http://127.0.0.1:" + std::to_string(port);
    return w;
}

}  // namespace lw::test
