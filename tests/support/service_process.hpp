#pragma once
// Runs the real service binary in a scratch working directory for a test.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

using Env = std::map<std::string, std::string>;

struct ProcessResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

class ServiceProcess {
  public:
    // `env` is the whole environment of the child (plus PATH); `dotenv` the .env content,
    // or nothing when empty and `write_dotenv` is false.
    explicit ServiceProcess(std::map<std::string, std::string> env, std::string dotenv = "",
                            bool write_dotenv = true);
    ~ServiceProcess();

    const std::string& dir() const { return dir_; }

    // Runs the binary with `args` to completion.
    ProcessResult run(const std::vector<std::string>& args);

    // Starts the server and waits until its port accepts connections.
    bool start(int port);
    // Starts the server on a free loopback port, given to it as MAIN_PORT.
    bool start();
    int port() const { return port_; }
    // Sends a signal and waits for the exit status.
    int stop(int signal_number);
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

  private:
    pid_t spawn(const std::vector<std::string>& args);
    std::map<std::string, std::string> env_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The binary started with `env` on a free port, in release mode unless `env` sets MAIN_MODE.
// Null when it does not come up; the current test has then failed with its error output.
std::unique_ptr<ServiceProcess> started_service(Env env);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
long rss_kib(pid_t pid);

}  // namespace lw::test
