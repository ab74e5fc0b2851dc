// Another tray's probes of the stop lock, as fast as it can: probes the data
// folder named by its argument in a tight loop until its standard input
// closes. Prints "probing" after the first probe and, at the end, how many
// probes found the stop lock held.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lock_files.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    long held = orvik::tray::stop_requested(dir) ? 1 : 0;
    std::puts("probing");
    std::fflush(stdout);
    for (long round = 0;; ++round) {
        if (orvik::tray::stop_requested(dir)) ++held;
        if (round % 64 == 0) {
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) break;  // input closed (or readable): done
        }
    }
    std::printf("held %ld\n", held);
    std::fflush(stdout);
    return 0;
}
