// The broker's record of one child: its pidfd, how it ended and with what code.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "orvik/platform/sandbox/fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orvik::platform::sandbox {

struct ProcessState {
    int pid = -1;
    Fd pidfd;
    bool reaped = false;
    int code = 0;                             // si_code of the reaped process
    int status = 0;                           // si_status
    std::optional<std::uint32_t> ended_with;  // the code a job or terminate gave it

    bool reap(bool block) {
        if (reaped) return true;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (true) {
            const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                                   WEXITED | (block ? 0 : WNOHANG));
            if (r == 0) break;
            if (errno == EINTR) continue;
            return false;
        }
        if (info.si_pid == 0) return false;
        reaped = true;
        code = info.si_code;
        status = info.si_status;
        return true;
    }
    bool kill(std::optional<std::uint32_t> with) {
        if (reaped) return true;
        if (with && !ended_with) ended_with = with;
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) return true;
        return errno == ESRCH;
    }
};

}  // namespace orvik::platform::sandbox
