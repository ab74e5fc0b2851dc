#include "process_count.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filter_export.h"
#include "job_limits.h"
#include "owners.h"

namespace orvik::platform::sandbox {

namespace {

FilterProgram build() {
    FilterProgram b;
    const SeccompOwner owner(::seccomp_init(SCMP_ACT_ALLOW));
    if (!owner) return b;
    scmp_filter_ctx ctx = owner.get();
    bool ok =
        ::seccomp_rule_add(ctx, SCMP_ACT_TRACE(0), SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(CLONE_THREAD), 0)) == 0;
    for (const int nr : {SCMP_SYS(fork), SCMP_SYS(vfork)})
        if (nr >= 0 && ::seccomp_rule_add(ctx, SCMP_ACT_TRACE(0), nr, 0) != 0) ok = false;
    // clone3 never reaches this filter: the system-call filter refuses it, so
    // the C library falls back to clone, whose flags can be seen.
    if (ok) export_filter_program(ctx, b);
    return b;
}

struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// A process id entry of /proc: digits only.
bool pid_entry(const char* name, long& pid) noexcept {
    if (name[0] < '1' || name[0] > '9') return false;
    long v = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    pid = v;
    return true;
}

// Ended and not yet reaped: its state in /proc/PID/stat, after the last ')'
// of the name, is Z or X. A process gone by now counts as ended too.
bool ended(int proc, const char* name) noexcept {
    char path[32];
    std::size_t n = 0;
    while (name[n] && n < 20) {
        path[n] = name[n];
        ++n;
    }
    std::memcpy(path + n, "/stat", 6);
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return true;
    const char* close = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (buf[i] == ')') close = buf + i;
    if (!close || close + 2 >= buf + got) return false;
    return close[2] == 'Z' || close[2] == 'X';
}

// Calls f(name) for every process entry of /proc but the init's, until f
// says stop.
template <class F>
void each_process(int proc, F&& f) noexcept {
    if (::lseek(proc, 0, SEEK_SET) != 0) return;
    alignas(8) char buf[4096];
    while (true) {
        const long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const Dirent64*>(buf + at);
            at += d->reclen;
            long pid = 0;
            if (!pid_entry(d->name, pid) || pid == 1) continue;
            if (!f(d->name)) return;
        }
    }
}

// Tasks stopped at a creation while another is let go, oldest first. No more
// tasks can wait than the job may hold.
struct Waiting {
    pid_t task[JOB_TASK_BACKSTOP];
    std::size_t first = 0;
    std::size_t count = 0;

    bool push(pid_t t) noexcept {
        if (count == JOB_TASK_BACKSTOP) return false;
        task[(first + count++) % JOB_TASK_BACKSTOP] = t;
        return true;
    }
    pid_t pop() noexcept {
        const pid_t t = task[first];
        first = (first + 1) % JOB_TASK_BACKSTOP;
        --count;
        return t;
    }
    void drop(pid_t t) noexcept {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t w = task[(first + i) % JOB_TASK_BACKSTOP];
            if (w != t) task[(first + kept++) % JOB_TASK_BACKSTOP] = w;
        }
        count = kept;
    }
};

Waiting waiting;

constexpr long TRACE_OPTIONS = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;

long trace(int request, pid_t task, unsigned long data = 0) noexcept {
    return ::ptrace(static_cast<__ptrace_request>(request), task, nullptr, reinterpret_cast<void*>(data));
}

#if defined(__x86_64__)
constexpr bool CAN_REFUSE = true;

// The creation, stopped before it runs, returns EAGAIN without running.
void refuse(pid_t task) noexcept {
    user_regs_struct regs{};
    if (trace(PTRACE_GETREGS, task, reinterpret_cast<unsigned long>(&regs)) == 0) {
        regs.orig_rax = static_cast<unsigned long long>(-1);
        regs.rax = static_cast<unsigned long long>(-EAGAIN);
        trace(PTRACE_SETREGS, task, reinterpret_cast<unsigned long>(&regs));
    }
    trace(PTRACE_CONT, task);
}
#else
// Without a way to skip a call here the init does not trace: the job falls
// back to counting tasks.
constexpr bool CAN_REFUSE = false;
void refuse(pid_t task) noexcept { trace(PTRACE_CONT, task); }
#endif

bool stop_signal(int sig) noexcept {
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

}  // namespace

const sock_fprog* process_creation_filter() {
    static const FilterProgram built = build();
    return built.ok ? &built.program : nullptr;
}

bool install_process_creation_filter(const sock_fprog* filter) noexcept {
    if (!filter) {
        errno = EINVAL;
        return false;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0u, filter) == 0;
}

bool trace_job(pid_t command) noexcept {
    if (!CAN_REFUSE) {
        errno = ENOSYS;
        return false;
    }
    return trace(PTRACE_SEIZE, command, TRACE_OPTIONS) == 0;
}

std::uint32_t count_live_processes(int proc, std::uint32_t enough) noexcept {
    std::uint32_t entries = 0;
    each_process(proc, [&](const char*) {
        ++entries;
        return true;
    });
    // Ended processes are looked for only when they could matter.
    if (entries < enough) return entries;
    std::uint32_t live = 0;
    each_process(proc, [&](const char* name) {
        if (!ended(proc, name)) ++live;
        return live < enough;
    });
    return live;
}

void CreationGate::answer(pid_t task) noexcept {
    if (count_live_processes(proc_, limit_) >= limit_) {
        refuse(task);
        return;
    }
    // Resumed to the end of the call, so that a creation that fails stops
    // once more and settles too.
    if (trace(PTRACE_SYSCALL, task) == 0) letting_go_ = task;
}

void CreationGate::settle() noexcept {
    letting_go_ = -1;
    while (letting_go_ < 0 && waiting.count > 0) answer(waiting.pop());
}

void CreationGate::stopped(pid_t task, int status) noexcept {
    const int event = status >> 16;
    const int sig = WSTOPSIG(status);
    if (event == PTRACE_EVENT_SECCOMP) {
        if (letting_go_ < 0) {
            answer(task);
        } else if (!waiting.push(task)) {
            refuse(task);
        }
        return;
    }
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE ||
        sig == (SIGTRAP | 0x80)) {
        // A creation has made its task (which shows in /proc by now), or the
        // call ended without one.
        trace(PTRACE_CONT, task);
        if (task == letting_go_) settle();
        return;
    }
    if (event == PTRACE_EVENT_STOP) {
        // A stop of the whole process stays a stop until it is continued; any
        // other is the first stop of a new task.
        if (stop_signal(sig)) {
            trace(PTRACE_LISTEN, task);
        } else {
            trace(PTRACE_CONT, task);
        }
        return;
    }
    // A signal on its way to the task: delivered as it came.
    trace(PTRACE_CONT, task, static_cast<unsigned long>(sig));
}

void CreationGate::ended(pid_t task) noexcept {
    waiting.drop(task);
    if (task == letting_go_) settle();
}

}  // namespace orvik::platform::sandbox
