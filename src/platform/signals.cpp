#include "orvik/platform/signals.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace orvik::platform {

namespace {
std::atomic<ConsoleCtrlHandler> g_handler{nullptr};
constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM};

void on_signal(int sig) {
    const int saved_errno = errno;
    const ConsoleCtrlHandler h = g_handler.load(std::memory_order_relaxed);
    const ConsoleEvent ev = sig == SIGINT   ? ConsoleEvent::CtrlC
                            : sig == SIGHUP ? ConsoleEvent::Close
                                            : ConsoleEvent::Shutdown;
    if (h && h(ev)) {
        errno = saved_errno;
        return;
    }
    // Unhandled: the default effect, as without a handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}
}  // namespace

bool set_console_ctrl_handler(ConsoleCtrlHandler handler, bool add) {
    static_assert(std::atomic<ConsoleCtrlHandler>::is_always_lock_free);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (add) {
        if (!handler) return false;
        g_handler.store(handler);
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART;
    } else {
        g_handler.store(nullptr);
        sa.sa_handler = SIG_DFL;
    }
    bool ok = true;
    for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    if (add) {
        // A parent may have blocked them before it started us (a blocked mask
        // survives exec); the handler must see every event, and threads started
        // later inherit this mask.
        sigset_t handled;
        sigemptyset(&handled);
        for (int sig : kSignals) sigaddset(&handled, sig);
        ok = ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr) == 0 && ok;
    }
    return ok;
}

}  // namespace orvik::platform
