#include "process_count.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filter_export.h"
#include "owners.h"

namespace orvik::platform::sandbox {

namespace {

FilterProgram build() {
    FilterProgram b;
    const SeccompOwner owner(::seccomp_init(SCMP_ACT_ALLOW));
    if (!owner) return b;
    scmp_filter_ctx ctx = owner.get();
    bool ok =
        ::seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(CLONE_THREAD), 0)) == 0;
    for (const int nr : {SCMP_SYS(fork), SCMP_SYS(vfork)})
        if (nr >= 0 && ::seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 0) != 0) ok = false;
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

long read_last_pid(int proc) noexcept {
    const int fd = ::openat(proc, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[24];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return -1;
    buf[got] = '\0';
    long v = 0;
    for (const char* p = buf; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    return v;
}

long elapsed_us(const timespec& since) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000L + (now.tv_nsec - since.tv_nsec) / 1000L;
}

// Creations are answered one at a time: after letting one go on, the next
// is counted only once the new process shows in /proc, so that two at once
// cannot both take the last slot, however long a loaded machine takes to run
// the creation. Bounded, for a creation that fails after all (the task
// backstop, memory), which then costs its caller's job that long.
constexpr long CREATION_SETTLE_US = 2'000'000;

// Once its id is taken, a process that does not show has mostly ended and
// been reaped already: it is looked for only this long more.
constexpr long VANISHED_US = 10'000;

void await_creation(int proc, long last_pid) noexcept {
    timespec start{}, taken{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool seen = false;
    int spins = 0;
    while (elapsed_us(start) < CREATION_SETTLE_US && !(seen && elapsed_us(taken) >= VANISHED_US)) {
        const long now = read_last_pid(proc);
        if (now < 0) return;
        if (now != last_pid) {
            if (!seen) ::clock_gettime(CLOCK_MONOTONIC, &taken);
            seen = true;
            char name[24];
            int n = 0;
            char digits[24];
            for (long v = now; v > 0 && n < 20; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
            for (int i = 0; i < n; ++i) name[i] = digits[n - 1 - i];
            name[n] = '\0';
            if (::faccessat(proc, name, F_OK, 0) == 0) return;
        }
        if (++spins < 64) {
            ::sched_yield();
        } else {
            const timespec pause{0, 100'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

const sock_fprog* process_creation_filter() {
    static const FilterProgram built = build();
    return built.ok ? &built.program : nullptr;
}

int install_process_creation_filter(const sock_fprog* filter) noexcept {
    if (!filter) {
        errno = EINVAL;
        return -1;
    }
    // Once the init has taken a creation, only a fatal signal ends the wait:
    // a fork that a signal interrupted would fail with EINTR, which no fork
    // of the kernel's own returns and which shells report as "cannot fork".
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                  SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, filter);
    if (listener >= 0 || errno != EINVAL) return static_cast<int>(listener);
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, filter));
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

bool answer_process_creation(int listener, int proc, std::uint32_t limit, long& settling) noexcept {
    seccomp_notif req;
    std::memset(&req, 0, sizeof req);
    // Taken at once, so that its caller waits killable from now on; the
    // creation let go before it is waited for only then.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        return errno == EINTR || errno == ENOENT;  // ENOENT: the caller went away meanwhile
    if (settling >= 0) await_creation(proc, settling);
    settling = -1;
    seccomp_notif_resp resp;
    std::memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    const long last_pid = read_last_pid(proc);
    const bool room = count_live_processes(proc, limit) < limit;
    if (room) {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        resp.error = -EAGAIN;
    }
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) return errno == EINTR || errno == ENOENT;
    if (room) settling = last_pid;
    return true;
}

}  // namespace orvik::platform::sandbox
