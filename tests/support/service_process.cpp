/*
 * Runs the service binary as a child process in a temporary folder of its own, with a controlled
 * environment and its output sent to two log files there. spawn does the fork and exec for both
 * ways of use: run waits for the exit and returns code and output, while start leaves the child
 * running and polls its log until it listens. pid_ holds the started child and is reset to -1 once
 * that child has been reaped. The logs are read back from disk on each call to out or err.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"

#ifndef LODGEWAY_BINARY
#error "LODGEWAY_BINARY must name the service binary"
#endif

namespace lw::test {

// A file that cannot be opened reads as empty text, which lets start poll the log before the child
// has created it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Resident memory in KiB as Linux reports it: "VmRSS:  5120 kB" gives 5120, since atol skips the
// blanks and stops at the unit. -1 when the process is gone or has no such line.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::string dotenv,
                               bool write_dotenv)
    : env_(std::move(env)) {
    dir_ = make_temp_subfolder("service-").string();
    if (write_dotenv) write_file(dir_ + "/.env", dotenv);
}

ServiceProcess::~ServiceProcess() {
    // SIGKILL cannot be caught or ignored, so the wait inside stop ends, and the child no longer
    // writes to the folder when it is removed.
    if (pid_ > 0) stop(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

pid_t ServiceProcess::spawn(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, so that it does not run the test process's exit handlers
        // or flush its copied output buffers.
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        // O_TRUNC empties the logs on each spawn, so a run on the same object also wipes what a
        // started service has logged.
        int out = ::open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The values are copied into strings first because clearenv may invalidate the pointers
        // that getenv returned.
        std::map<std::string, std::string> kept;
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
            if (const char* v = std::getenv(keep)) kept[keep] = v;
        }
        ::clearenv();
        for (const auto& [k, v] : kept) ::setenv(k.c_str(), v.c_str(), 1);
        // Set after the kept variables and with overwrite on, so env_ wins where both name the
        // same one.
        for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        std::string binary = LODGEWAY_BINARY;
        argv.push_back(binary.data());
        // execv wants writable char pointers while args is const; the copy must not change after
        // its addresses are in argv.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

ProcessResult ServiceProcess::run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for death by a signal, 127 for a child that could not enter its folder or execute
    // the binary.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out(), err()};
}

bool ServiceProcess::start() {
    // A free port can be taken by another process before the service binds it (another test
    // run on the machine): the service then exits, and a new port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        // Must be set before the spawn, which copies env_ into the child. The overload taking a
        // port only waits for that port and does not pass it on.
        env_["MAIN_PORT"] = std::to_string(port_);
        if (start(port_)) return true;
    }
    return false;
}

bool ServiceProcess::start(int port) {
    port_ = port;
    pid_ = spawn({});
    // Ready once it says it listens on that port: a connection alone could reach another
    // process that took the port first.
    // The line ends there, or its JSON text does (LOG_FORMAT=json).
    const std::string listening = "Listening and serving HTTP on :" + std::to_string(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = out();
        // The character after the number is part of the match, so that waiting for port 4000 is
        // not satisfied by a line for port 40001.
        if (text.find(listening + "\n") != std::string::npos ||
            text.find(listening + "\"") != std::string::npos) {
            int fd = connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its pid may be reused; clearing it keeps stop from
            // signalling an unrelated process.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Blocks until the child has ended, without a time limit. -1 means that there was no child or that
// a signal ended it, so an exit code shows only when the service handles the signal and exits by
// itself.
int ServiceProcess::stop(int signal_number) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ServiceProcess::out() const {
    return read_file(dir_ + "/stdout.log");
}
std::string ServiceProcess::err() const {
    return read_file(dir_ + "/stderr.log");
}

std::unique_ptr<ServiceProcess> started_service(Env env) {
    // insert leaves an existing key alone, so a MAIN_MODE given by the test takes precedence.
    env.insert({"MAIN_MODE", "release"});
    auto service = std::make_unique<ServiceProcess>(std::move(env));
    if (service->start()) return service;
    // The error log has to be read here, as the destructor removes the folder on return. Callers
    // must check for null.
    ADD_FAILURE() << "the service did not start: " << service->err();
    return nullptr;
}

}  // namespace lw::test
