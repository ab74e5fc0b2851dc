// A stand-in for a broker that is killed while its sandbox runs: it grants the
// roots, starts the probe holding descendants, says so, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ledger.h"
#include "sandbox.h"

using namespace orvik::broker;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto profile = create_sandbox_profile();
    if (!profile) return 3;
    for (int i = 2; i < argc; ++i)
        if (!grant_root_access(*profile, argv[i], i > 2)) return 4;
    auto job = create_sandbox_job(1ull << 30, 16);
    auto pipes = create_child_pipes();
    if (!job || !pipes) return 5;
    LaunchRequest request;
    request.executable = argv[1];
    request.arguments = {"hold", "2"};
    request.allowed_read_roots = {argv[2]};
    SecretMap secrets;
    auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
    if (!child) return 6;
    pipes->child_stdout.reset();
    char buf[64];
    if (::read(pipes->parent_stdout.get(), buf, sizeof buf) <= 0) return 7;
    std::printf("%u %s ready\n", profile->sid.uid, profile->name.c_str());
    std::fflush(stdout);
    while (true) ::pause();
}
