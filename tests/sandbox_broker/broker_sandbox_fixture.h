// Shared set-up of the sandbox and ledger tests: a private folder tree for the
// profile store, the ledger and the mutex, and a helper that runs the probe in
// a real sandbox.
#pragma once

#include "orvik_test_dir.h"
#include "orvik_test_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ledger.h"
#include "sandbox.h"

namespace orvik {
// A code prints as its text in a failed expectation.
inline void PrintTo(const ErrorCode& code, std::ostream* os) { *os << code.text; }
}  // namespace orvik

namespace orvik::broker::testing {

// The code of a failed status or result, an empty one for a success, so that
// one expectation covers both outcomes.
template <class R>
ErrorCode code_of(const R& r) {
    return r.ok() ? ErrorCode{} : r.error();
}

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text, unsigned mode = 0644) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(p.c_str(), mode);
}

// Processes of an id on the whole host.
inline int processes_of(std::uint32_t uid) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        struct stat st;
        const std::string p = std::string("/proc/") + e->d_name;
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != uid) continue;
        // An ended process waiting to be reaped runs nothing.
        const std::string stat = read_file(p + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        ++n;
    }
    ::closedir(d);
    return n;
}

// `idle` is what an idle machine needs; a loaded one gets more.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds idle = std::chrono::seconds(10)) {
    return orvik::test_support::wait_until(done, idle, std::chrono::milliseconds(5));
}

// Reads both pipes to their end together.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                p[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
}

// Closes the child's ends and the writing end of its input (its first read
// ends), then reads its two outputs to their end.
inline void drain_child(ChildPipes& pipes, std::string& out, std::string& err) {
    pipes.child_stdin.reset();
    pipes.child_stdout.reset();
    pipes.child_stderr.reset();
    pipes.parent_stdin.reset();
    drain(pipes.parent_stdout.get(), pipes.parent_stderr.get(), out, err);
}

class SandboxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = scratch_.fs_path();
        fs::create_directories(base_ / "local");
        fs::create_directories(base_ / "run");
        ::chmod((base_ / "run").c_str(), 0700);
        ::setenv("LOCALAPPDATA", (base_ / "local").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (base_ / "run").c_str(), 1);
        ::unsetenv("SystemRoot");
        read_root_ = base_ / "read";
        write_root_ = base_ / "write";
        outside_ = base_ / "outside";
        for (const auto& d : {read_root_, write_root_, outside_}) fs::create_directories(d);
        fs::copy_file(ORVIK_TEST_SUPPORT_DIR "/sandbox_probe", read_root_ / "probe");
        write_file(read_root_ / "inside.txt", "inside");
        write_file(outside_ / "secret.txt", "secret");  // world-readable on purpose
    }
    fs::path ledger_file() const {
        return base_ / "local" / "Orvik" / "mcp-broker" / "grants" / "grants.json";
    }
    std::string probe() const { return (read_root_ / "probe").string(); }

    struct Run {
        std::string out, err;
        std::uint32_t exit_code = 0;
        Sid sid;
        ErrorCode failure;
    };

    // Runs the probe with the arguments in a sandbox of its own, the way the
    // two child-running modes do, and tears everything down again.
    Run run_probe(const std::vector<std::string>& args, std::vector<std::string> read_roots = {},
                  std::vector<std::string> write_roots = {}, std::uint64_t memory = 1ull << 30,
                  std::uint32_t processes = 64) {
        Run run;
        if (read_roots.empty()) read_roots = {read_root_.string()};
        LaunchRequest request;
        request.executable = probe();
        request.arguments = args;
        request.allowed_read_roots = read_roots;
        SecretMap secrets;
        auto sandbox = start_sandboxed_run(request, secrets, write_roots, memory, processes);
        if (!sandbox) {
            run.failure = sandbox.error();
            return run;
        }
        auto& [profile, job, pipes, child] = *sandbox;
        run.sid = profile.sid;
        drain_child(pipes, run.out, run.err);
        EXPECT_EQ(wait_for_child(child, std::nullopt), WaitResult::Object0);
        run.exit_code = child_exit_code(child).value_or(0xFFFFFFFF);
        close_sandbox_job(job);
        close_child_process(child);
        close_child_pipes(pipes);
        teardown_sandbox_profile(profile);
        return run;
    }

    const orvik::test_support::ScratchDir scratch_{"broker-sandbox-"};
    fs::path base_, read_root_, write_root_, outside_;
};

}  // namespace orvik::broker::testing
