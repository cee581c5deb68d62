#pragma once
// Connection attempts while the database is unreachable. After a failed attempt the next one
// waits a delay that doubles up to a cap, jittered so that instances restarted together do
// not knock together; until then requests fail at once with the last failure instead of each
// trying again (thousands of attempts a second can use up the machine's local ports). While
// the database is down at most one attempt runs at a time.
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace lw::store {

class ConnectBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ConnectBackoff(std::chrono::milliseconds cap);

    // Nothing when an attempt may start now (the caller then reports its outcome with
    // succeeded, failed or skipped); otherwise the failure to answer with.
    std::optional<std::string> begin_attempt();
    void succeeded();
    void failed(const std::string& why);
    // The attempt was allowed but not made (no thread took it).
    void skipped();

  private:
    const std::chrono::milliseconds cap_;
    std::mutex mutex_;
    bool down_ = false;
    bool attempting_ = false;  // the one attempt allowed while down
    std::chrono::milliseconds delay_{0};
    Clock::time_point retry_at_;
    std::string last_failure_;
    std::minstd_rand jitter_;
};

}  // namespace lw::store
