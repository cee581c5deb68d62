#pragma once
// Log lines gathered and handed on in batches: one write for many requests instead of one
// each. A batch leaves when the buffer is full or at most `max_delay` after its first line,
// and whatever is pending leaves when the batcher is destroyed or the process exits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lw::http {

class LineBatcher {
  public:
    // Receives one or more whole lines joined by '\n', without the last line's newline,
    // so that a sink writing "text + newline" writes every line as it came.
    using BatchSink = std::function<void(std::string_view lines)>;

    explicit LineBatcher(BatchSink sink, std::size_t capacity = 64 * 1024,
                         std::chrono::milliseconds max_delay = std::chrono::milliseconds(100));
    ~LineBatcher();
    LineBatcher(const LineBatcher&) = delete;
    LineBatcher& operator=(const LineBatcher&) = delete;

    // Safe from any thread; `line` has no newline of its own.
    void add(std::string_view line);
    // Hands on what is pending now.
    void flush();

  private:
    void flush_loop();

    BatchSink sink_;
    std::size_t capacity_;
    std::chrono::milliseconds max_delay_;
    std::mutex sink_mutex_;  // taken before mutex_: batches leave in the order they filled
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    std::thread flusher_;
};

}  // namespace lw::http
