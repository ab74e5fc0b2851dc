// The job around a sandboxed child: its limits, its end, and the exit codes it
// gives; and what a failed start leaves behind (nothing).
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
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 7; }))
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
    EXPECT_TRUE(wait_until([uid = profile.sid.uid] { return processes_of(uid) == 5; }));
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
    EXPECT_TRUE(wait_until([&] { return processes_of(sid.uid) == 5; }));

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
