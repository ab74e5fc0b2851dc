// Runs inside the sandbox and reports, one line per check, what the sandbox
// lets it do. Plain libc only: it also runs under a small address-space limit.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
            if (::fork() == 0) ::pause();   // a grandchild as well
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
        if (!std::strcmp(op, "tcp")) check_tcp(arg);
        else if (!std::strcmp(op, "unix")) check_unix(arg);
        else if (!std::strcmp(op, "read")) check_read(arg);
        else if (!std::strcmp(op, "list")) check_list(arg);
        else if (!std::strcmp(op, "write")) check_write(arg);
        else if (!std::strcmp(op, "spawn")) check_spawn(arg);
        else if (!std::strcmp(op, "alloc")) check_alloc(arg);
        else if (!std::strcmp(op, "hold")) hold(arg);
        else if (!std::strcmp(op, "exit")) return std::atoi(arg);
        std::fflush(stdout);
    }
    std::fflush(stdout);
    return 0;
}
