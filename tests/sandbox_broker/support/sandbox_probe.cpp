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
