// The channel between the broker and a suspended child: fixed-size messages
// on a SOCK_SEQPACKET pair.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace orvik::platform::sandbox::launch {

enum : std::uint32_t { MSG_ASSIGN = 1, MSG_RESUME = 2, MSG_MAPPED = 3 };
enum : std::uint32_t { REPLY_READY = 1, REPLY_ACK = 2, REPLY_FAILED = 3, REPLY_EXEC_FAILED = 4 };
struct Message {
    std::uint32_t type;
    std::uint32_t processes;
    std::uint64_t memory;
};
struct Reply {
    std::uint32_t type;
    std::int32_t stage;
    std::int32_t error;
};

inline bool send_all(int fd, const void* p, std::size_t n) {
    while (true) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r == static_cast<ssize_t>(n)) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}
// 1: a reply; 0: the other side closed; -1: error.
inline int recv_reply(int fd, Reply& r) {
    while (true) {
        const ssize_t n = ::recv(fd, &r, sizeof r, 0);
        if (n == static_cast<ssize_t>(sizeof r)) return 1;
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace orvik::platform::sandbox::launch
