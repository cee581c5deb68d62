#pragma once
// Freezes a test database server with SIGSTOP, as a hung host or a stalled disk would.
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lw::test {

// The processes whose parent is `parent`, read from /proc.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == parent) children.push_back(static_cast<pid_t>(std::atol(stat.c_str())));
    }
    return children;
}

inline pid_t pid_in_file(const std::string& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// The main process of the test server of `backend` (postgres or mysql); 0 when the test
// servers were not started through scripts/databases.
inline pid_t server_pid(const std::string& backend) {
    const char* name = backend == "postgres" ? "LW_TEST_PG_DATA" : "LW_TEST_MY_PID_FILE";
    const char* value = std::getenv(name);
    if (!value) return 0;
    return pid_in_file(backend == "postgres" ? std::string(value) + "/postmaster.pid" : value);
}

// Stops the server's main process and its children for the lifetime of the object, so the
// server runs on even when an assertion fails in between.
class Frozen {
  public:
    explicit Frozen(pid_t main) {
        // The main process first, so that it forks no child that would escape.
        stop(main);
        for (pid_t child : children_of(main)) stop(child);
    }
    ~Frozen() { thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

    void thaw() {
        for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
        stopped_.clear();
    }
    std::size_t count() const { return stopped_.size(); }

  private:
    void stop(pid_t pid) {
        if (pid > 0 && ::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    }
    std::vector<pid_t> stopped_;
};

}  // namespace lw::test
