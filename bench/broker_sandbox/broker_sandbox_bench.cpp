// Start-up of a sandboxed child (profile, grant, job, pipes, launch, end,
// teardown) against a bare fork and exec of the same program, and folder
// grants over a tree of many files. As root or as an ordinary user with a
// subordinate id range (whose launch also runs newuidmap and newgidmap).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledger.h"
#include "sandbox.h"

using namespace orvik::broker;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passed to posix_spawn so the bare child inherits this process's environment.
extern char** environ;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// No file actions are given, so the child shares this process's stdio. A failed spawn gives -1,
// and that value goes into the median like any other.
double bare_start(const std::string& program) {
    const auto t = Clock::now();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int st;
    waitpid(pid, &st, 0);
    return ms_since(t);
}

// Returns the time to the child's end and the whole run with teardown.
struct Steps {
    std::vector<double> profile, grant, launch, end, teardown;
};
// Each sandboxed_start appends one time per step, and main prints the median of each vector.
Steps steps;

std::pair<double, double> sandboxed_start(const std::string& program, const std::string& root) {
    const auto t = Clock::now();
    auto profile = create_sandbox_profile();
    // When no profile can be made, the call returns at once and adds no step times.
    if (!profile) return {-1, -1};
    steps.profile.push_back(ms_since(t));
    // The grant's result is ignored, so its time is recorded even on failure. The flag here is
    // false, while main's tree grant passes true.
    auto s = Clock::now();
    (void)grant_root_access(*profile, root, false);
    steps.grant.push_back(ms_since(s));
    s = Clock::now();
    // Arguments are 1ull << 30 (1073741824) and 64; launch time covers job, pipes and launch
    // together.
    auto job = create_sandbox_job(1ull << 30, 64);
    auto pipes = create_child_pipes();
    LaunchRequest request;
    request.executable = program;
    request.allowed_read_roots = {root};
    SecretMap secrets;
    auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
    steps.launch.push_back(ms_since(s));
    s = Clock::now();
    double ended = -1;
    // If launch failed, ended stays -1 and the end step measures almost nothing; teardown still
    // runs.
    if (child) {
        // The child's pipe ends are closed before waiting, and the job is closed before the
        // child's handle.
        close_child_pipes(*pipes);
        wait_for_child(*child, std::nullopt);
        ended = ms_since(t);
        close_sandbox_job(*job);
        close_child_process(*child);
    }
    steps.end.push_back(ms_since(s));
    s = Clock::now();
    teardown_sandbox_profile(*profile);
    steps.teardown.push_back(ms_since(s));
    // The second value includes teardown, which the first does not.
    return {ended, ms_since(t)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [RUNS] [FILES]\n", argv[0]);
        return 2;
    }
    // Defaults are 50 runs and 10000 files.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
    const int files = argc > 3 ? std::atoi(argv[3]) : 10000;
    char tmpl[] = "/tmp/broker-sandbox-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path base = tmpl;
    fs::create_directories(base / "local");
    fs::create_directories(base / "run");
    chmod((base / "run").c_str(), 0700);
    setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
    // The run folder was made 0700 above and is given as XDG_RUNTIME_DIR.
    setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    fs::create_directories(base / "root");
    const std::string program = (base / "root" / "program").string();
    // The program is copied under root, the same folder that every sandboxed run grants.
    fs::copy_file(argv[1], program);

    std::vector<double> bare, ended, whole;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(bare_start(program));
        const auto [e, w] = sandboxed_start(program, (base / "root").string());
        ended.push_back(e);
        whole.push_back(w);
    }
    std::printf(
        "start to end, median of %d: bare fork+exec %.2f ms, sandboxed %.2f ms (with teardown %.2f ms)\n",
        runs, median(bare), median(ended), median(whole));
    std::printf(
        "  steps: profile %.2f, grant %.2f, job+pipes+launch %.2f, run to end %.2f, teardown %.2f ms\n",
        median(steps.profile), median(steps.grant), median(steps.launch), median(steps.end),
        median(steps.teardown));

    // A tree of many small files, 100 per folder.
    const fs::path tree = base / "tree";
    // Files go into folder i / 100. For example, i = 250 goes into folder "2" as a file named
    // "250" holding "250". Each folder is made at its first index, when i % 100 == 0.
    for (int i = 0; i < files; ++i) {
        const fs::path dir = tree / std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / std::to_string(i)) << i;
    }
    auto profile = create_sandbox_profile();
    if (!profile) return 1;
    const auto t = Clock::now();
    if (!grant_root_access(*profile, tree.string(), true)) return 1;
    const double grant = ms_since(t);
    const auto t2 = Clock::now();
    teardown_sandbox_profile(*profile);
    // Teardown of this profile is what the report calls revoke.
    const double revoke = ms_since(t2);
    std::printf("grant over %d files %.1f ms, revoke and teardown %.1f ms\n", files, grant, revoke);
    fs::remove_all(base);
    return 0;
}
