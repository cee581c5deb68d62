// The service tells systemd (Type=notify) that it is ready once it listens and that it is
// stopping when SIGTERM starts the drain, through the socket NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

using namespace lw::test;

namespace {

// A datagram socket where NOTIFY_SOCKET points, as systemd listens: in the abstract
// namespace ("@name"), so no file is left and no folder's path is too long for it.
class NotifySocket {
  public:
    NotifySocket() : name_("lodgeway-notify-" + std::to_string(::getpid())) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::string path() const { return "@" + name_; }

    // The next datagram within 15 s, or empty.
    std::string receive() {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 15000) != 1) return "";
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST(Notify, ReadyOnceListeningAndStoppingWhenDraining) {
    NotifySocket systemd;
    ASSERT_TRUE(systemd.bound()) << systemd.path();
    ServiceProcess p(Env{{"MAIN_MODE", "release"}, {"NOTIFY_SOCKET", systemd.path()}});
    ASSERT_TRUE(p.start()) << p.err();
    EXPECT_EQ(systemd.receive(), "READY=1");
    // Ready means serving: the port answers by now.
    EXPECT_EQ(request(p.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_EQ(systemd.receive(), "STOPPING=1");
}

// Without NOTIFY_SOCKET (started by hand, or by another supervisor) nothing is sent and the
// service serves as ever.
TEST(Notify, NothingWithoutANotifySocket) {
    ServiceProcess p(Env{{"MAIN_MODE", "release"}});
    ASSERT_TRUE(p.start()) << p.err();
    EXPECT_EQ(request(p.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_EQ(p.err(), "");
}
