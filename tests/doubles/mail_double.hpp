#pragma once
// A mail-sending service stand-in: records every request it gets, answers the status a test
// sets, or holds its answers until it is destroyed.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "doubles/running_server.hpp"
#include "http/message.hpp"

namespace lw::doubles {

class MailDouble {
  public:
    MailDouble();
    // Lets held answers go before the server stops.
    ~MailDouble();
    MailDouble(const MailDouble&) = delete;
    MailDouble& operator=(const MailDouble&) = delete;

    static constexpr const char* kPath = "/v1/mail/send";
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + kPath;
    }

    // The status of the answers from now on (200 at first); a 3xx one points elsewhere.
    void answer_with(int status);
    // Holds every answer from now on until the double is destroyed.
    void stall();

    std::vector<http::Request> requests() const;

  private:
    void receive(http::Context& ctx);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    int status_ = 200;
    bool stalling_ = false;
    bool closing_ = false;
    std::vector<http::Request> requests_;
    std::unique_ptr<RunningServer> server_;
};

}  // namespace lw::doubles
