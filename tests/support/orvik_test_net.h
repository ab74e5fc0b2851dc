// A TCP listener on the host's loopback, for tests that prove a sandboxed
// child cannot reach it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orvik::test_support {

class LoopbackListener {
public:
    // The address has port 0, so bind takes a free port, and getsockname reads back which one. On
    // any failure port_ stays empty and ok() is false.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return !port_.empty(); }
    const std::string& port() const { return port_; }

private:
    // The socket stays open until destruction, even when ok() is false.
    int fd_ = -1;
    std::string port_;
};

}  // namespace orvik::test_support
