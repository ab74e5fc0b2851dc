// Holds exclusive locks on the lock files named on its command line until its
// standard input closes, as a process that asks for a stop or the desktop
// application does. Prints "held" once every lock is taken, or "refused" and
// exits 1 when one stays held by another for 20 s.
//
// It waits for each lock rather than trying once: a probe holds a lock file
// for a moment, and one attempt that meets it would fail.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    // The alarm interrupts a wait that does not end (no SA_RESTART).
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    std::vector<int> fds;
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::alarm(20);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            std::puts("refused");
            std::fflush(stdout);
            ::_exit(1);
        }
        ::alarm(0);
        fds.push_back(fd);
    }
    std::puts("held");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {}
    ::_exit(0);  // no exit-time sanitizer checks: tests wait for this exit
}
