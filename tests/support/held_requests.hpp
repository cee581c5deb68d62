#pragma once
// Requests that wait in their handler until the test releases them, so a test can keep
// workers or connections busy.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lw::test {

// A handler calls hold() and waits there until release().
class HeldRequests {
  public:
    void hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // True once `count` requests are waiting (a generous bound: only a hung server misses it).
    bool wait_for_held(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    ~HeldRequests() { release(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// Releases the held requests before the server goes: its workers are joined when it does.
struct ReleasedAtExit {
    HeldRequests& holds;
    ~ReleasedAtExit() { holds.release(); }
};

}  // namespace lw::test
