// Starts the program named by its arguments with SIGINT, SIGHUP and SIGTERM
// blocked, as a parent that blocked them would: a blocked mask survives exec.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return 2;
    ::execv(argv[1], argv + 1);
    std::perror("execv");
    return 2;
}
