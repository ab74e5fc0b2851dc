// Runs inside the sandbox and reports, one line per check, what the sandbox
// lets it do. Plain libc only: it also runs under a small address-space limit.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <linux/perf_event.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void say(const char* what, const char* arg, bool ok, int err) {
    if (ok) {
        std::printf("%s %s ok\n", what, arg);
    } else {
        std::printf("%s %s denied %s\n", what, arg, std::strerror(err));
    }
    std::fflush(stdout);
}

void check_tcp(const char* port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    say("tcp", port, ok, errno);
    if (s >= 0) ::close(s);
}

void check_unix(const char* path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    say("unix", path, ok, errno);
    if (s >= 0) ::close(s);
}

// A socket of its own, listening until the probe ends.
void check_listen(const char* path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    const bool ok =
        s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0;
    say("listen", path, ok, errno);
}

void check_read(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    char c;
    const bool ok = fd >= 0 && ::read(fd, &c, 1) >= 0;
    say("read", path, ok, errno);
    if (fd >= 0) ::close(fd);
}

void check_list(const char* path) {
    DIR* d = ::opendir(path);
    say("list", path, d != nullptr, errno);
    if (d) ::closedir(d);
}

void check_write(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
    say("write", path, ok, errno);
    if (fd >= 0) ::close(fd);
}

// Metadata of a path, without following a last link.
void check_stat(const char* path) {
    struct stat st;
    const bool ok = ::lstat(path, &st) == 0;
    say("stat", path, ok, errno);
}

void check_readlink(const char* path) {
    char buf[4096];
    const bool ok = ::readlink(path, buf, sizeof buf) >= 0;
    say("readlink", path, ok, errno);
}

// A FIFO opened for reading, without waiting for a writer.
void check_fifo(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    say("fifo", path, fd >= 0, errno);
    if (fd >= 0) ::close(fd);
}

// A socket of a family, by its number.
void check_socket(const char* family) {
    const int f = std::atoi(family);
    int s = ::socket(f, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 && errno == ESOCKTNOSUPPORT) s = ::socket(f, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 && (errno == ESOCKTNOSUPPORT || errno == EPROTONOSUPPORT))
        s = ::socket(f, SOCK_RAW | SOCK_CLOEXEC, 0);
    say("socket", family, s >= 0, errno);
    if (s >= 0) ::close(s);
}

// A netlink socket of a protocol, by its number.
void check_netlink(const char* protocol) {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, std::atoi(protocol));
    say("netlink", protocol, s >= 0, errno);
    if (s >= 0) ::close(s);
}

// A vsock port bound, in the one port space of the machine.
void check_vsock(const char* port) {
    const int s = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_vm a{};
    a.svm_family = AF_VSOCK;
    a.svm_cid = VMADDR_CID_ANY;
    a.svm_port = static_cast<unsigned>(std::atoi(port));
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    say("vsock", port, ok, errno);
    if (s >= 0) ::close(s);
}

// Every mount point the probe's mount table lists.
void list_mounts() {
    if (FILE* f = std::fopen("/proc/self/mountinfo", "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            char point[4096];
            if (std::sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1) std::printf("mount %s\n", point);
        }
        std::fclose(f);
    }
    std::printf("mounts end\n");
}

// Whether a key of that description is in the keys the probe can see.
void check_keys(const char* description) {
    bool seen = false;
    if (FILE* f = std::fopen("/proc/keys", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
            if (std::strstr(line, description)) seen = true;
        std::fclose(f);
    }
    std::printf("keys %s %s\n", description, seen ? "visible" : "hidden");
}

// One call the sandbox should refuse, by a short name.
void check_call(const char* name) {
    long r = -1;
    errno = 0;
    if (!std::strcmp(name, "add_key_session") || !std::strcmp(name, "add_key_user")) {
        const int ring = name[8] == 's' ? -3 /* session */ : -4 /* user */;
        r = ::syscall(SYS_add_key, "user", "orvik-probe-key", "v", 1, ring);
    } else if (!std::strcmp(name, "keyctl")) {
        r = ::syscall(SYS_keyctl, 0 /* GET_KEYRING_ID */, -3, 0);
    } else if (!std::strcmp(name, "unshare_user")) {
        r = ::unshare(CLONE_NEWUSER);
    } else if (!std::strcmp(name, "unshare_net")) {
        r = ::unshare(CLONE_NEWNET);
    } else if (!std::strcmp(name, "clone_user")) {
        r = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
        if (r == 0) ::_exit(0);
        if (r > 0) ::waitpid(static_cast<pid_t>(r), nullptr, 0);
    } else if (!std::strcmp(name, "io_uring")) {
        io_uring_params params{};
        r = ::syscall(SYS_io_uring_setup, 4, &params);
    } else if (!std::strcmp(name, "bpf")) {
        char attr[128] = {};
        r = ::syscall(SYS_bpf, 0 /* MAP_CREATE */, attr, sizeof attr);
    } else if (!std::strcmp(name, "perf_event_open")) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        r = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    } else if (!std::strcmp(name, "userfaultfd")) {
        r = ::syscall(SYS_userfaultfd, 0);
    } else if (!std::strcmp(name, "mount")) {
        r = ::syscall(SYS_mount, "none", "/tmp", "tmpfs", 0, nullptr);
    } else if (!std::strcmp(name, "kexec_load")) {
        r = ::syscall(SYS_kexec_load, 0, 0, nullptr, 0);
    } else if (!std::strcmp(name, "init_module")) {
        r = ::syscall(SYS_init_module, nullptr, 0, "");
    } else if (!std::strcmp(name, "setns")) {
        r = ::syscall(SYS_setns, 0, 0);
    }
    say("call", name, r >= 0, errno);
}

// System V objects of the host, by key: found or not.
void check_shm(const char* key) {
    const int id = ::shmget(static_cast<key_t>(std::atol(key)), 0, 0);
    say("shm", key, id >= 0, errno);
}
void check_msg(const char* key) {
    const int id = ::msgget(static_cast<key_t>(std::atol(key)), 0);
    struct {
        long type;
        char text[64];
    } m{};
    const bool ok = id >= 0 && ::msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT) >= 0;
    say("msg", key, ok, errno);
}
// Leaves a segment of that many MiB behind, touched.
void make_shm(const char* mib) {
    const std::size_t bytes = static_cast<std::size_t>(std::atoll(mib)) << 20;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* p = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    const bool ok = p != reinterpret_cast<void*>(-1);
    if (ok) {
        std::memset(p, 1, bytes);
        ::shmdt(p);
    }
    say("shmnew", mib, ok, errno);
}

// Starts n children that wait; reports how many could be started.
void check_spawn(const char* count) {
    const int n = std::atoi(count);
    int started = 0;
    pid_t pids[256];
    for (int i = 0; i < n && i < 256; ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
            ::pause();
            ::_exit(0);
        }
        if (p < 0) break;
        pids[started++] = p;
    }
    std::printf("spawn %s started %d\n", count, started);
    std::fflush(stdout);
    for (int i = 0; i < started; ++i) {
        ::kill(pids[i], SIGKILL);
        ::waitpid(pids[i], nullptr, 0);
    }
}

void check_alloc(const char* mib) {
    const std::size_t bytes = static_cast<std::size_t>(std::atoll(mib)) << 20;
    void* p = std::malloc(bytes);
    if (p) std::memset(p, 1, bytes);
    // The pointer escapes, so that no compiler drops the unused allocation.
    asm volatile("" : : "r"(p) : "memory");
    say("alloc", mib, p != nullptr, errno);
    std::free(p);
}

// Starts n threads that wait; reports how many could be started.
void check_threads(const char* count) {
    const int n = std::atoi(count);
    int gate[2];
    if (::pipe(gate) != 0) return;
    static pthread_t threads[1024];
    int started = 0;
    for (int i = 0; i < n && i < 1024; ++i) {
        auto wait_on_gate = [](void* fd) -> void* {
            char c;
            while (::read(static_cast<int>(reinterpret_cast<long>(fd)), &c, 1) < 0 && errno == EINTR) {}
            return nullptr;
        };
        if (::pthread_create(&threads[started], nullptr, wait_on_gate,
                             reinterpret_cast<void*>(static_cast<long>(gate[0]))) != 0)
            break;
        ++started;
    }
    std::printf("threads %s started %d\n", count, started);
    std::fflush(stdout);
    ::close(gate[1]);
    for (int i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
    ::close(gate[0]);
}

// Whether a process has ended (it may wait to be reaped), for at most 5 s.
bool await_end(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    for (int i = 0; i < 5000; ++i) {
        FILE* f = std::fopen(path, "r");
        if (!f) return true;
        char buf[512] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const char* close = std::strrchr(buf, ')');
        if (n == 0 || !close || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X') return true;
        ::usleep(1000);
    }
    return false;
}

// n times: a child that leaves an orphan behind and ends; the next round
// starts once the orphan has ended too. Reports how many rounds could start
// both.
void check_orphans(const char* count) {
    const int n = std::atoi(count);
    int done = 0;
    int err = 0;
    for (int i = 0; i < n && !err; ++i) {
        int p[2];
        if (::pipe(p) != 0) break;
        const pid_t child = ::fork();
        if (child == 0) {
            const pid_t orphan = ::fork();
            if (orphan == 0) ::_exit(0);
            const int e = orphan < 0 ? errno : 0;
            if (::write(p[1], &orphan, sizeof orphan) != sizeof orphan) ::_exit(1);
            ::_exit(e);
        }
        ::close(p[1]);
        if (child < 0) err = errno;
        int status = 0;
        pid_t orphan = -1;
        if (child > 0) {
            ::waitpid(child, &status, 0);
            if (::read(p[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                err = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        }
        ::close(p[0]);
        if (orphan > 0 && !await_end(orphan)) err = ETIMEDOUT;
        if (!err) ++done;
    }
    std::printf("orphans %s done %d%s%s\n", count, done, err ? " " : "", err ? std::strerror(err) : "");
}

volatile sig_atomic_t children_ended = 0;
void count_child_end(int) { children_ended = children_ended + 1; }

// n times two children that end at once, with a handler for SIGCHLD that
// does not restart calls, as a shell's: the first child's end may come while
// the second is being created. Reports how many creations failed, and why
// the first did.
void check_fork_pairs(const char* count) {
    struct sigaction sa {};
    sa.sa_handler = count_child_end;
    ::sigaction(SIGCHLD, &sa, nullptr);
    const int n = std::atoi(count);
    int failed = 0;
    int first = 0;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            const pid_t p = ::fork();
            if (p == 0) ::_exit(0);
            if (p < 0 && failed++ == 0) first = errno;
        }
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
    }
    ::signal(SIGCHLD, SIG_DFL);
    std::printf("forkpairs %s failed %d%s%s\n", count, failed, first ? " " : "",
                first ? std::strerror(first) : "");
}

// A child stopped by a signal stays stopped until it is continued, and then
// goes on (to its end, which it reaches once it has read): n times.
void check_stop_and_continue(const char* count) {
    const int n = std::atoi(count);
    const char* failure = nullptr;
    for (int i = 0; i < n && !failure; ++i) {
        int p[2];
        if (::pipe(p) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            char c;
            while (::read(p[0], &c, 1) < 0 && errno == EINTR) {}
            ::_exit(7);
        }
        ::close(p[0]);
        int status = 0;
        if (child < 0) {
            failure = "fork";
        } else if (::kill(child, SIGSTOP) != 0 || ::waitpid(child, &status, WUNTRACED) != child ||
                   !WIFSTOPPED(status)) {
            failure = "stop";
        } else {
            // What it waits for comes while it is stopped: it must not end yet.
            if (::write(p[1], "x", 1) != 1) failure = "write";
            ::usleep(50'000);
            if (::waitpid(child, &status, WNOHANG) != 0) failure = "stays stopped";
            ::kill(child, SIGCONT);
        }
        ::close(p[1]);
        if (child > 0 &&
            (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 7))
            failure = "end";
    }
    std::printf("stopcont %s %s\n", count, failure ? failure : "ok");
}

// n socket pairs kept open; reports how many could be made.
void check_sockets(const char* count) {
    const int n = std::atoi(count);
    int made = 0;
    int err = 0;
    for (int i = 0; i < n; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            err = errno;
            break;
        }
        ++made;
    }
    std::printf("sockets %s made %d %s\n", count, made, err ? std::strerror(err) : "");
}

// Ends itself with a signal; a process that outlives it says so.
[[noreturn]] void end_by(const char* how) {
    std::fflush(stdout);
    if (!std::strcmp(how, "TERM")) ::raise(SIGTERM);
    if (!std::strcmp(how, "INT")) ::raise(SIGINT);
    if (!std::strcmp(how, "KILL")) ::kill(::getpid(), SIGKILL);
    if (!std::strcmp(how, "ABRT")) std::abort();
    std::printf("survived %s\n", how);
    std::fflush(stdout);
    ::_exit(3);
}

// Leaves n descendants that wait, then waits itself.
[[noreturn]] void hold(const char* count) {
    for (int i = 0; i < std::atoi(count); ++i) {
        if (::fork() == 0) {
            if (::fork() == 0) ::pause();  // a grandchild as well
            ::pause();
        }
    }
    std::printf("holding %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    while (true) ::pause();
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (!std::strcmp(op, "id")) {
            std::printf("id %u %u\n", ::getuid(), ::getgid());
            continue;
        }
        if (!std::strcmp(op, "env")) {
            for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
            continue;
        }
        if (!std::strcmp(op, "cwd")) {
            char buf[4096];
            std::printf("cwd %s\n", ::getcwd(buf, sizeof buf) ? buf : "?");
            continue;
        }
        if (!std::strcmp(op, "mounts")) {
            list_mounts();
            continue;
        }
        if (!std::strcmp(op, "pids")) {
            int n = 0;
            if (DIR* d = ::opendir("/proc")) {
                while (dirent* e = ::readdir(d))
                    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
                ::closedir(d);
            }
            std::printf("pids %d\n", n);
            continue;
        }
        ++i;
        if (!std::strcmp(op, "tcp"))
            check_tcp(arg);
        else if (!std::strcmp(op, "unix"))
            check_unix(arg);
        else if (!std::strcmp(op, "read"))
            check_read(arg);
        else if (!std::strcmp(op, "stat"))
            check_stat(arg);
        else if (!std::strcmp(op, "readlink"))
            check_readlink(arg);
        else if (!std::strcmp(op, "listen"))
            check_listen(arg);
        else if (!std::strcmp(op, "fifo"))
            check_fifo(arg);
        else if (!std::strcmp(op, "socket"))
            check_socket(arg);
        else if (!std::strcmp(op, "netlink"))
            check_netlink(arg);
        else if (!std::strcmp(op, "vsock"))
            check_vsock(arg);
        else if (!std::strcmp(op, "list"))
            check_list(arg);
        else if (!std::strcmp(op, "write"))
            check_write(arg);
        else if (!std::strcmp(op, "spawn"))
            check_spawn(arg);
        else if (!std::strcmp(op, "alloc"))
            check_alloc(arg);
        else if (!std::strcmp(op, "threads"))
            check_threads(arg);
        else if (!std::strcmp(op, "orphans"))
            check_orphans(arg);
        else if (!std::strcmp(op, "forkpairs"))
            check_fork_pairs(arg);
        else if (!std::strcmp(op, "stopcont"))
            check_stop_and_continue(arg);
        else if (!std::strcmp(op, "sockets"))
            check_sockets(arg);
        else if (!std::strcmp(op, "signal"))
            end_by(arg);
        else if (!std::strcmp(op, "hold"))
            hold(arg);
        else if (!std::strcmp(op, "keys"))
            check_keys(arg);
        else if (!std::strcmp(op, "call"))
            check_call(arg);
        else if (!std::strcmp(op, "shm"))
            check_shm(arg);
        else if (!std::strcmp(op, "msg"))
            check_msg(arg);
        else if (!std::strcmp(op, "shmnew"))
            make_shm(arg);
        else if (!std::strcmp(op, "exit"))
            return std::atoi(arg);
        std::fflush(stdout);
    }
    std::fflush(stdout);
    return 0;
}
