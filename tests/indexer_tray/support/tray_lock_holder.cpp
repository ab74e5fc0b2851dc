// Holds exclusive locks on the lock files named on its command line until its
// standard input closes. Prints "held" once every lock is taken, or
// "refused" and exits 1 when one is already held.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    std::vector<int> fds;
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::puts("refused");
            std::fflush(stdout);
            ::_exit(1);
        }
        fds.push_back(fd);
    }
    std::puts("held");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {}
    ::_exit(0);  // no exit-time sanitizer checks: tests wait for this exit
}
