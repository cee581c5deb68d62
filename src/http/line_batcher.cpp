#include "http/line_batcher.hpp"

#include <cstdlib>
#include <unordered_set>

namespace lw::http {

namespace {

// Live batchers, flushed when the process exits without destroying them (std::exit).
struct Registry {
    std::mutex mutex;
    std::unordered_set<LineBatcher*> batchers;
};

Registry& registry() {
    // Never destroyed: the exit handler may run after static destructors began.
    static Registry* instance = [] {
        auto* r = new Registry;
        std::atexit([] {
            std::lock_guard lock(registry().mutex);
            for (LineBatcher* b : registry().batchers) b->flush();
        });
        return r;
    }();
    return *instance;
}

}  // namespace

LineBatcher::LineBatcher(BatchSink sink, std::size_t capacity, std::chrono::milliseconds max_delay)
    : sink_(std::move(sink)), capacity_(capacity), max_delay_(max_delay) {
    pending_.reserve(capacity_);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.batchers.insert(this);
    }
    flusher_ = std::thread([this] { flush_loop(); });
}

LineBatcher::~LineBatcher() {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.batchers.erase(this);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    flush();
}

void LineBatcher::add(std::string_view line) {
    bool was_empty = false;
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        was_empty = pending_.empty();
        if (!was_empty) pending_ += '\n';
        pending_ += line;
        full = pending_.size() >= capacity_;
    }
    // The flusher sleeps until a batch starts; later lines need not wake it.
    if (was_empty) wake_.notify_one();
    if (full) flush();
}

void LineBatcher::flush() {
    std::lock_guard sink_lock(sink_mutex_);
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        batch.reserve(capacity_);
        batch.swap(pending_);
    }
    sink_(batch);
}

void LineBatcher::flush_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        // Let the batch grow for a while; stopping cuts the wait short.
        wake_.wait_for(lock, max_delay_, [this] { return stopping_; });
        lock.unlock();
        flush();
        lock.lock();
    }
}

}  // namespace lw::http
