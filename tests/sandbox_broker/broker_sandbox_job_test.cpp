// The job around a sandboxed child: its limits, its end, and the exit codes it
// gives; and what a failed start leaves behind (nothing).
#include <sys/resource.h>

#include <cstdio>
#include <optional>

#include "broker_sandbox_fixture.h"

namespace orvik::broker::testing {
namespace {

class BrokerSandboxJob : public SandboxFixture {
protected:
    // Starts the probe's "hold" with `count` in a sandbox set up the way the
    // modes set one up, and waits for its first line: its descendants have
    // started.
    void start_holding_probe(const char* count, std::optional<SandboxedRun>& started) {
        LaunchRequest request;
        request.executable = probe();
        request.arguments = {"hold", count};
        request.allowed_read_roots = {read_root_.string()};
        SecretMap secrets;
        auto run = start_sandboxed_run(request, secrets, {}, 1ull << 30, 64);
        ASSERT_TRUE(run) << run.error().text;
        started.emplace(std::move(run).value());
        char buf[64] = {};
        ASSERT_GT(::read(started->pipes.parent_stdout.get(), buf, sizeof buf - 1), 0);  // "holding"
    }
};

TEST_F(BrokerSandboxJob, ProcessLimitCountsTheWholeJob) {
    // The probe itself is the first of the four.
    const auto run = run_probe({"spawn", "10"}, {}, {}, 1ull << 30, 4);
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    EXPECT_NE(run.out.find("spawn 10 started 3\n"), std::string::npos) << run.out;
}

TEST_F(BrokerSandboxJob, MemoryLimitStopsAnAllocationPastIt) {
    const auto run = run_probe({"alloc", "16", "alloc", "200"}, {}, {}, 128ull << 20, 4);
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    EXPECT_NE(run.out.find("alloc 16 ok\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("alloc 200 denied"), std::string::npos) << run.out;
}

TEST_F(BrokerSandboxJob, ExitCodeOfTheChildAndOfAJobThatEndedIt) {
    EXPECT_EQ(run_probe({"exit", "7"}).exit_code, 7u);

    std::optional<SandboxedRun> run;
    ASSERT_NO_FATAL_FAILURE(start_holding_probe("3", run));
    auto& [profile, job, pipes, child] = *run;
    EXPECT_EQ(child_exit_code(child), platform::sandbox::STILL_ACTIVE);
    EXPECT_EQ(wait_for_child(child, std::chrono::milliseconds(30)), WaitResult::Timeout);
    // the probe, 3 children, 3 grandchildren and the job's init
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 8; }))
        << processes_of(profile.sid.uid);

    ASSERT_TRUE(terminate_sandbox_job(job, 124));
    EXPECT_EQ(wait_for_child(child, std::nullopt), WaitResult::Object0);
    EXPECT_EQ(child_exit_code(child), 124u);
    // Every descendant ended with the first process of the job.
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 0; }));
    close_sandbox_job(job);
    close_child_process(child);
    close_child_pipes(pipes);
    teardown_sandbox_profile(profile);
}

TEST_F(BrokerSandboxJob, ClosingTheJobEndsEveryProcessInIt) {
    std::optional<SandboxedRun> run;
    ASSERT_NO_FATAL_FAILURE(start_holding_probe("2", run));
    auto& [profile, job, pipes, child] = *run;
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 6; }));
    close_sandbox_job(job);
    EXPECT_EQ(wait_for_child(child, std::nullopt), WaitResult::Object0);
    close_child_process(child);
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 0; }));
    close_child_pipes(pipes);
    teardown_sandbox_profile(profile);
}

TEST_F(BrokerSandboxJob, ProgramThatCannotRunLeavesNoProcess) {
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    write_file(read_root_ / "not-a-program", "plain text", 0755);
    auto job = create_sandbox_job(1ull << 30, 64);
    auto pipes = create_child_pipes();
    LaunchRequest request;
    request.allowed_read_roots = {read_root_.string()};
    SecretMap secrets;
    for (const auto& exe : {read_root_ / "missing", read_root_ / "not-a-program", outside_ / "probe"}) {
        if (exe.filename() == "probe") fs::copy_file(probe(), exe);
        request.executable = exe.string();
        auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
        EXPECT_EQ(code_of(child), CHILD_CREATE_FAILED) << exe;
    }
    EXPECT_EQ(processes_of(profile->sid.uid), 0);
    close_sandbox_job(*job);
    close_child_pipes(*pipes);
    teardown_sandbox_profile(*profile);
}

TEST_F(BrokerSandboxJob, LimitsThatCannotBeAppliedAreRefused) {
    EXPECT_EQ(code_of(create_sandbox_job(0, 4)), JOB_LIMITS_FAILED);
    EXPECT_EQ(code_of(create_sandbox_job(1 << 20, 0)), JOB_LIMITS_FAILED);
    EXPECT_TRUE(create_sandbox_job(1 << 20, 1));
}

// The process limit counts live processes: threads do not count, and neither
// do processes that have ended, also orphans, which the job's init reaps.
TEST_F(BrokerSandboxJob, ProcessLimitCountsLiveProcessesNotThreads) {
    const auto run = run_probe({"threads", "60", "orphans", "50", "spawn", "3"}, {}, {}, 1ull << 30, 1);
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    EXPECT_NE(run.out.find("threads 60 started 60\n"), std::string::npos) << run.out;
    // Under a limit of 1 the probe can start nothing, not even its orphans' parent.
    EXPECT_NE(run.out.find("orphans 50 done 0 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("spawn 3 started 0\n"), std::string::npos) << run.out;

    const auto roomy = run_probe({"orphans", "50", "spawn", "10"}, {}, {}, 1ull << 30, 3);
    ASSERT_TRUE(roomy.failure.text.empty()) << roomy.failure.text;
    EXPECT_NE(roomy.out.find("orphans 50 done 50\n"), std::string::npos) << roomy.out;
    EXPECT_NE(roomy.out.find("spawn 10 started 2\n"), std::string::npos) << roomy.out;
}

// The job's first process is the command's init, not the command: a command
// that ends itself with a signal reports it as it would anywhere else.
TEST_F(BrokerSandboxJob, CommandEndedByItsOwnSignalReportsIt) {
    const struct {
        const char* signal;
        std::uint32_t exit_code;
    } cases[] = {{"TERM", 143}, {"KILL", 137}, {"INT", 130}, {"ABRT", 134}};
    for (const auto& c : cases) {
        const auto run = run_probe({"signal", c.signal});
        ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
        EXPECT_EQ(run.exit_code, c.exit_code) << c.signal << " " << run.out;
        EXPECT_EQ(run.out.find("survived"), std::string::npos) << run.out;
    }
}

// The largest value of a limit is no limit; a limit above what this process
// may grant is clamped to it, not refused.
TEST_F(BrokerSandboxJob, LimitsBeyondWhatCanBeGrantedAreClamped) {
    rlimit tasks{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &tasks), 0);
    const std::uint32_t above_hard = tasks.rlim_max == RLIM_INFINITY || tasks.rlim_max >= UINT32_MAX
                                         ? UINT32_MAX - 1
                                         : static_cast<std::uint32_t>(tasks.rlim_max + 1);
    const struct {
        std::uint64_t memory;
        std::uint32_t processes;
    } cases[] = {{UINT64_MAX, UINT32_MAX}, {UINT64_MAX - 1, above_hard}};
    for (const auto& c : cases) {
        const auto run =
            run_probe({"alloc", "200", "spawn", "5", "exit", "0"}, {}, {}, c.memory, c.processes);
        ASSERT_TRUE(run.failure.text.empty()) << run.failure.text << " " << c.memory << " " << c.processes;
        EXPECT_NE(run.out.find("alloc 200 ok\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("spawn 5 started 5\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.exit_code, 0u);
    }
}

// Socket buffers lie outside the address space; the descriptor limit bounds
// how many one process can hold.
TEST_F(BrokerSandboxJob, DescriptorLimitBoundsWhatAProcessHolds) {
    const auto run = run_probe({"sockets", "3000"});
    ASSERT_TRUE(run.failure.text.empty()) << run.failure.text;
    unsigned made = 0;
    const auto at = run.out.find("sockets 3000 made ");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(std::sscanf(run.out.c_str() + at, "sockets 3000 made %u", &made), 1);
    EXPECT_LT(made, 512u) << run.out;
    EXPECT_GT(made, 500u) << run.out;
    EXPECT_NE(run.out.find("Too many open files"), std::string::npos) << run.out;
}

TEST_F(BrokerSandboxJob, NodeRunsWithTheToolServerLimits) {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
    auto profile = create_sandbox_profile();
    ASSERT_TRUE(profile);
    ASSERT_TRUE(grant_root_access(*profile, read_root_.string(), false));
    write_file(read_root_ / "server.js",
               "process.stdout.write(require('fs').readFileSync(__dirname + '/inside.txt', 'utf8') + ' ' +"
               " process.argv.slice(2).join(',') + '\\n');\n");
    auto job = create_sandbox_job(1ull << 30, 64);
    auto pipes = create_child_pipes();
    LaunchRequest request;
    request.executable = "/usr/bin/node";
    request.arguments = {(read_root_ / "server.js").string(), "a b"};
    request.allowed_read_roots = {read_root_.string()};
    SecretMap secrets;
    auto child = launch_sandboxed_child(request, secrets, *profile, *job, *pipes);
    ASSERT_TRUE(child) << child.error().text;
    std::string out, err;
    drain_child(*pipes, out, err);
    EXPECT_EQ(wait_for_child(*child, std::nullopt), WaitResult::Object0);
    EXPECT_EQ(child_exit_code(*child), 0u) << err;
    EXPECT_EQ(out, "inside a b\n") << err;
    close_sandbox_job(*job);
    close_child_process(*child);
    close_child_pipes(*pipes);
    teardown_sandbox_profile(*profile);
}

// The owner alone, with nothing closed by hand, ends the job's processes and
// releases the profile: its folder and its ledger records.
TEST_F(BrokerSandboxJob, DroppingTheRunTearsItDown) {
    std::optional<SandboxedRun> run;
    ASSERT_NO_FATAL_FAILURE(start_holding_probe("2", run));
    const auto sid = run->profile.sid;
    ASSERT_TRUE(platform::sandbox::get_app_container_folder_path(sid.text));
    {
        const auto records = read_grant_ledger(ledger_file().string());
        ASSERT_TRUE(records) << records.error().text;
        ASSERT_FALSE(records->empty());
    }
    EXPECT_TRUE(wait_until([&] { return processes_of(sid.uid) == 6; }));

    std::optional<SandboxedRun> moved = std::move(run);
    run.reset();  // a moved-from run owns nothing
    EXPECT_TRUE(platform::sandbox::get_app_container_folder_path(sid.text));
    moved.reset();

    EXPECT_TRUE(wait_until([&] { return processes_of(sid.uid) == 0; }));
    EXPECT_FALSE(platform::sandbox::get_app_container_folder_path(sid.text));
    const auto records = read_grant_ledger(ledger_file().string());
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_TRUE(records->empty());
}

}  // namespace
}  // namespace orvik::broker::testing
