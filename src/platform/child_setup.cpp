#include "orvik/platform/child_setup.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace orvik::platform::child {

namespace {

// Every descriptor number the system hands out lies below this.
constexpr int DESCRIPTOR_CEILING = 1 << 20;

// Closes first..last, both included; last may be the largest number there is.
void close_range(unsigned first, unsigned last) noexcept {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(DESCRIPTOR_CEILING); ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace

void reset_signals() noexcept {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool place_descriptors(const int* sources, int count) noexcept {
    // At most the three standard streams and a few more: a fixed array keeps
    // the child free of allocation.
    constexpr int MOST = 16;
    if (count < 0 || count > MOST) {
        errno = EINVAL;
        return false;
    }
    int high[MOST];
    for (int i = 0; i < count; ++i) {
        high[i] = sources[i];
        if (sources[i] >= 0 && sources[i] < count) {
            high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, count);
            if (high[i] < 0) return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (high[i] >= 0 && ::dup2(high[i], i) < 0) return false;
    }
    return true;
}

void close_from(int first, int keep) noexcept {
    if (first < 0) first = 0;
    if (keep < first) {
        close_range(static_cast<unsigned>(first), ~0u);
        return;
    }
    if (keep > first) close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1));
    close_range(static_cast<unsigned>(keep) + 1, ~0u);
}

}  // namespace orvik::platform::child
