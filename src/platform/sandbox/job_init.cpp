#include "job_init.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_count.h"

namespace orvik::platform::sandbox {

namespace {

// The command runs these on its own stack, which the address sanitizer does
// not know of: uninstrumented, so that it does not write about that stack
// into the command's standard error.
#define ORVIK_ON_COMMAND_STACK __attribute__((no_sanitize("address")))

// What the init tells the command once it has tried to trace it.
constexpr char TRACED = 'T';
constexpr char UNTRACED = 'U';

// Where the init cannot trace, the job's tasks are counted instead, threads
// among them: the limit then holds more strictly than asked. The init is one
// task of the profile's id too.
ORVIK_ON_COMMAND_STACK bool count_tasks_instead(std::uint32_t limit) noexcept {
    rlimit tasks{};
    if (::getrlimit(RLIMIT_NPROC, &tasks) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(limit) + 1;
    if (tasks.rlim_max != RLIM_INFINITY && tasks.rlim_max < wanted) return true;
    const rlimit counted{wanted, wanted};
    return ::setrlimit(RLIMIT_NPROC, &counted) == 0;
}

[[noreturn]] ORVIK_ON_COMMAND_STACK void become_command(const JobInit& init, int handoff) noexcept {
    int error = 0;
    if (handoff >= 0) {
        // The init answers once it has tried to trace the command, which may
        // not start its program before.
        char answer = UNTRACED;
        ssize_t got;
        do { got = ::read(handoff, &answer, 1); } while (got < 0 && errno == EINTR);
        if (got != 1) {
            error = got < 0 ? errno : EPIPE;
        } else if (answer == TRACED ? !install_process_creation_filter(init.creation_filter)
                                    : !count_tasks_instead(init.process_limit)) {
            error = errno ? errno : EINVAL;
        }
        ::close(handoff);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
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

// The command's stack until it executes its program.
alignas(64) char command_stack[64 * 1024];

// What a shell reports for the command: its own code, or 128 + the signal
// that ended it, since the init cannot end itself with that signal.
int exit_status(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Takes every change of the init's children and of the tasks it traces:
// stops go to the gate, ended tasks are reaped, and the init ends with the
// command's status once the command is among them.
void collect(pid_t command, CreationGate& gate, int flags) noexcept {
    while (true) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, flags | __WALL);
        if (pid == 0) return;
        if (pid < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (WIFSTOPPED(status)) {
            gate.stopped(pid, status);
        } else if (pid == command) {
            ::_exit(exit_status(status));
        } else {
            gate.ended(pid);
        }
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
    // Opened before the command exists: a traced job whose stops nobody
    // could take would hang at its first creation.
    const int signals = ::signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
    const int proc = counted ? ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int handoff[2] = {-1, -1};
    if (counted && ::pipe2(handoff, O_CLOEXEC) != 0) {
        init.command(init.context, errno ? errno : EMFILE);
        ::_exit(127);
    }
    CommandStart start{&init, handoff[1], handoff[0]};
    // The init may trace only a command it could read: the command's copy of
    // the memory is readable until it executes its program (which the job
    // cannot reach before), the init's own is not.
    if (handoff[1] >= 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const pid_t command = ::clone(command_entry, command_stack + sizeof command_stack, SIGCHLD, &start);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (command < 0) {
        init.command(init.context, errno ? errno : EAGAIN);
        ::_exit(127);
    }
    if (handoff[1] >= 0) {
        ::close(handoff[0]);
        const char answer = signals >= 0 && proc >= 0 && trace_job(command) ? TRACED : UNTRACED;
        // Signals are blocked here: nothing interrupts the write.
        (void)!::write(handoff[1], &answer, 1);
        ::close(handoff[1]);
    }
    // The command's streams and channel stay with the command alone, so that
    // the broker sees each of them close when the command closes it.
    ::close(0);
    ::close(1);
    ::close(2);
    if (init.channel >= 0) ::close(init.channel);

    CreationGate gate(proc, init.process_limit);
    if (signals < 0) {
        // The init can still reap.
        collect(command, gate, 0);
        ::_exit(1);
    }
    while (true) {
        pollfd fd{signals, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno != EINTR) collect(command, gate, 0);
            continue;
        }
        signalfd_siginfo si;
        while (::read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo == SIGCHLD) {
                collect(command, gate, WNOHANG);
            } else {
                ::kill(command, static_cast<int>(si.ssi_signo));
            }
        }
    }
}

}  // namespace orvik::platform::sandbox
