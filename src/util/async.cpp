#include "util/async.hpp"

namespace lw {

namespace {

thread_local bool may_block = false;
thread_local int loops_running = 0;

boost::asio::io_context& thread_loop() {
    thread_local boost::asio::io_context loop(1);
    return loop;
}

}  // namespace

bool blocking_allowed() {
    return may_block;
}

BlockingScope::BlockingScope() : previous_(may_block) {
    may_block = true;
}

BlockingScope::~BlockingScope() {
    may_block = previous_;
}

namespace detail {

// The thread's own loop is reused (no set-up per call); a nested call cannot run it again
// from inside one of its handlers, so it gets its own.
BlockingLoop::BlockingLoop() {
    if (loops_running == 0) {
        loop_ = &thread_loop();
        loop_->restart();
    } else {
        loop_ = &own_.emplace(1);
    }
    ++loops_running;
}

BlockingLoop::~BlockingLoop() {
    --loops_running;
}

}  // namespace detail

}  // namespace lw
