#include "job_init.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptor_passing.h"
#include "process_count.h"

namespace orvik::platform::sandbox {

namespace {

// The command's listener crosses to the init once, before the command runs
// its program.
int receive_listener(int socket) noexcept {
    char byte = 0;
    int fd = -1;
    if (receive_with_descriptor(socket, &byte, 1, fd) == 1) return fd;
    if (fd >= 0) ::close(fd);
    return -1;  // the command failed before it had one
}

// The command runs these on its own stack, which the address sanitizer does
// not know of: uninstrumented, so that it does not write about that stack
// into the command's standard error.
#define ORVIK_ON_COMMAND_STACK __attribute__((no_sanitize("address")))

[[noreturn]] ORVIK_ON_COMMAND_STACK void become_command(const JobInit& init, int handoff) noexcept {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (handoff >= 0) {
        const int listener = install_process_creation_filter(init.creation_filter);
        if (listener < 0) {
            error = errno ? errno : EINVAL;
        } else {
            const char byte = 0;
            if (!send_with_descriptor(handoff, &byte, 1, listener)) error = errno ? errno : EIO;
            ::close(listener);
        }
        ::close(handoff);
    }
    init.command(init.context, error);
    ::_exit(127);
}

struct CommandStart {
    const JobInit* init;
    int theirs;  // the init's end of the handoff, which the command closes
    int handoff;
};

ORVIK_ON_COMMAND_STACK int command_entry(void* arg) {
    const CommandStart& start = *static_cast<const CommandStart*>(arg);
    if (start.theirs >= 0) ::close(start.theirs);
    become_command(*start.init, start.handoff);
}

// The command's stack until it executes its program: the init is suspended
// meanwhile, so one is enough.
alignas(64) char command_stack[64 * 1024];

// What a shell reports for the command: its own code, or 128 + the signal
// that ended it, since the init cannot end itself with that signal.
int exit_status(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Reaps every ended child; ends the init with the command's status once the
// command is among them.
void reap(pid_t command, int flags) noexcept {
    while (true) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, flags);
        if (pid == command) ::_exit(exit_status(status));
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

void run_job_init(const JobInit& init) noexcept {
    // The init keeps a copy of the broker's memory: nothing in the job may
    // read it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Blocked from before the fork, so that nothing sent to the init is lost;
    // the command unblocks them again.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    rlimit tasks{};
    const bool counted = init.creation_filter && ::getrlimit(RLIMIT_NPROC, &tasks) == 0 &&
                         (tasks.rlim_cur == RLIM_INFINITY || init.process_limit < tasks.rlim_cur);
    int handoff[2] = {-1, -1};
    if (counted && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handoff) != 0) {
        init.command(init.context, errno ? errno : EMFILE);
        ::_exit(127);
    }
    // The command shares the init's memory until it executes its program,
    // and the init waits for that: nothing of the broker's image is copied
    // again, and the command starts on the init's processor at once.
    CommandStart start{&init, handoff[0], handoff[1]};
    const pid_t command = ::clone(command_entry, command_stack + sizeof command_stack,
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (command < 0) {
        init.command(init.context, errno ? errno : EAGAIN);
        ::_exit(127);
    }
    if (handoff[1] >= 0) ::close(handoff[1]);
    // The command's streams and channel stay with the command alone, so that
    // the broker sees each of them close when the command closes it.
    ::close(0);
    ::close(1);
    ::close(2);
    if (init.channel >= 0) ::close(init.channel);

    int listener = -1;
    if (handoff[0] >= 0) {
        listener = receive_listener(handoff[0]);
        ::close(handoff[0]);
    }
    const int proc = listener >= 0 ? ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    const int signals = ::signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0 || (listener >= 0 && proc < 0)) {
        // Without them the init can still reap; a creation then fails at
        // once instead of waiting for an answer that never comes.
        if (listener >= 0) ::close(listener);
        reap(command, 0);
        ::_exit(1);
    }
    long settling = -1;  // the creation last let go, until it shows
    while (true) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, listener >= 0 ? 2 : 1, -1) < 0) {
            if (errno != EINTR) reap(command, 0);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (::read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGCHLD) {
                    reap(command, WNOHANG);
                } else {
                    ::kill(command, static_cast<int>(si.ssi_signo));
                }
            }
        }
        if (listener < 0) continue;
        const bool more = (fds[1].revents & POLLIN)
                              ? answer_process_creation(listener, proc, init.process_limit, settling)
                              : !(fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));
        if (!more) {
            ::close(listener);
            listener = -1;
        }
    }
}

}  // namespace orvik::platform::sandbox
