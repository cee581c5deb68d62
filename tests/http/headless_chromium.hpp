#pragma once
// Headless Chromium for tests: loads one address and returns the DOM after its scripts ran.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"

namespace lw::test {

// The browser from Debian's `chromium` package on the PATH, or "" when there is none.
inline std::string find_chromium() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        auto colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon - start);
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = dir + "/" + name;
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return "";
}

struct DumpedPage {
    bool finished = false;  // exited by itself within the limit
    int exit_status = -1;
    std::string dom;
    std::string log;  // the browser's standard error, for failure messages
};

// Runs `chromium --dump-dom url` with its profile, home and output in `scratch`. Every
// process of the browser is killed when it exits or when `limit` has passed.
inline DumpedPage dump_dom(const std::string& chromium, const std::string& url,
                           const std::string& scratch, std::chrono::seconds limit) {
    std::filesystem::create_directories(scratch + "/profile");
    const std::string out_file = scratch + "/dom.html", err_file = scratch + "/chromium.log";
    // --no-sandbox: tests run as root in CI. The resolver rule leaves only the loopback
    // address reachable, so the page must render from what the service itself serves.
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-proxy-server",
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + scratch + "/profile",
                                     "--virtual-time-budget=10000",
                                     "--dump-dom",
                                     url};
    std::vector<std::string> env = {"HOME=" + scratch};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    DumpedPage page;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return page;
    ::setpgid(pid, pid);  // also here, so the group exists whichever runs first
    const auto deadline = std::chrono::steady_clock::now() + limit;
    siginfo_t info{};
    while (true) {
        info.si_pid = 0;
        // WNOWAIT: the main process stays unreaped, so its group id cannot be reused yet.
        ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
        if (info.si_pid == pid) {
            page.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (page.finished && WIFEXITED(status)) page.exit_status = WEXITSTATUS(status);
    page.dom = read_file(out_file);
    page.log = read_file(err_file);
    return page;
}

}  // namespace lw::test
