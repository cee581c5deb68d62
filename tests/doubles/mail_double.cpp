/*
 * Handlers on server threads store each request they receive, then answer with a status the test
 * thread controls; one mutex guards the state they share.
 */
#include "doubles/mail_double.hpp"

namespace lw::doubles {

MailDouble::MailDouble() {
    http::Router router;
    // Every method is recorded, so a test can see a wrong one.
    for (const char* method : {"GET", "POST", "PUT"})
        router.add(method, kPath, {[this](http::Context& ctx) { receive(ctx); }}, "mail");
    server_ = std::make_unique<RunningServer>(std::move(router));
}

// Setting closing_ wakes handlers stuck in receive(); otherwise stopping the server would wait on
// them.
MailDouble::~MailDouble() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    released_.notify_all();
    server_.reset();
}

void MailDouble::answer_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void MailDouble::stall() {
    std::lock_guard lock(mutex_);
    stalling_ = true;
}

std::vector<http::Request> MailDouble::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void MailDouble::receive(http::Context& ctx) {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so requests() shows a stalled request too. The status is read
    // after it.
    requests_.push_back(ctx.request);
    released_.wait(lock, [this] { return !stalling_ || closing_; });
    int status = status_;
    lock.unlock();
    ctx.response.text(status, "application/json", R"({"message":"queued"})");
    if (status >= 300 && status < 400) ctx.response.set_header("Location", "/elsewhere");
}

}  // namespace lw::doubles
