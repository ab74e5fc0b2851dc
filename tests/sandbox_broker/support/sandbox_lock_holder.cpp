// Holds the grant ledger's lock until it is killed.
#include <unistd.h>

#include <cstdio>

#include "ledger.h"

int main() {
    auto lock = orvik::broker::lock_grant_ledger();
    if (!lock) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    while (true) ::pause();
}
