// The child-process facility: exit codes, waits, termination, jobs and the
// process probe, on real processes.
#include <gtest/gtest.h>

#include <csignal>

#include "orvik/platform/process.h"
#include "tray_test_util.h"

using namespace orvik::platform;
using namespace tray_test;

namespace {
// Runs the script through /bin/sh -c, so tests can use shell syntax such as $$, $!, &, exit and
// redirections; the options default to empty.
Result<Process> sh(const std::string& script, ProcessOptions o = {}) {
    return Process::start("/bin/sh", {"-c", script}, o);
}

// Polls until the file holds a positive number, because the child writes it on its own schedule;
// atoi gives 0 for an empty or partly written file, so the wait goes on. If the patience runs out
// it returns 0, which callers reject with ASSERT_GT.
int read_pid_file(const std::string& path) {
    int pid = 0;
    wait_until([&] { return (pid = std::atoi(read_file(path).c_str())) > 0; }, kPatience);
    return pid;
}
}  // namespace

TEST(TrayProcess, ExitCodesAndWaits) {
    // 255 is the largest code a POSIX exit status can carry.
    for (int code : {0, 1, 7, 255}) {
        auto p = sh("exit " + std::to_string(code));
        ASSERT_TRUE(p);
        ASSERT_EQ(p->wait(), Process::WaitStatus::Exited);
        EXPECT_EQ(exit_code_of(*p), code);
    }
    auto slow = sh("sleep 5");
    ASSERT_TRUE(slow);
    // While the child runs, the query itself succeeds but holds an empty optional; the outer
    // result only says whether asking worked.
    const auto running = slow->exit_code();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    EXPECT_EQ(slow->wait_for(50ms), Process::WaitStatus::TimedOut);
    // The argument becomes the exit code reported afterwards, as the next checks show: 1 here.
    EXPECT_TRUE(slow->terminate(1));
    ASSERT_TRUE(ends_within(*slow, kPatience));
    EXPECT_EQ(exit_code_of(*slow), 1);
    // Terminating an ended process is no failure and keeps its code.
    EXPECT_TRUE(slow->terminate(9));
    EXPECT_EQ(exit_code_of(*slow), 1);

    // The shell signals itself, and a signal death is reported as 128 plus the signal number, as
    // shells do: 128 + 15 = 143 for SIGTERM.
    auto killed = sh("kill -TERM $$; sleep 5");
    ASSERT_TRUE(killed);
    killed->wait();
    EXPECT_EQ(exit_code_of(*killed), 128 + SIGTERM);
}

TEST(TrayProcess, StartFailuresLeaveNothing) {
    const auto missing = Process::start("/no/such/program", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SysError::NotFound);
    // A bare name that is not found is refused too; only the failure is checked here, not its
    // kind.
    EXPECT_FALSE(Process::start("no-such-program-on-path-xyz", {}, {}));
    TempDir dir;
    // A file without execute permission is refused with AccessDenied rather than NotFound.
    write_file(dir / "plain", "not a program");
    const auto plain = Process::start(dir / "plain", {}, {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), SysError::AccessDenied);
    // start_detached gives back only a Status, with no Process to wait on.
    const Status detached = Process::start_detached("/no/such/program", {}, {});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), SysError::NotFound);
}

// A child held before its program: the parent sees it exist, in its group,
// with nothing of the program run; a refusal leaves no process.
TEST(TrayProcess, AChildHeldBeforeItsProgramRunsItOnlyWhenLetGo) {
    TempDir dir;
    const std::string ran = dir / "ran";
    for (const bool let_go : {true, false}) {
        ProcessOptions o;
        o.own_group = true;
        int seen = -1;
        // Runs in the parent with the child's pid while the child is held before exec, and its
        // return decides whether the child goes on. The 50 ms sleep gives a child that ignored the
        // hold time to create the file.
        o.before_exec = [&](int pid) {
            seen = pid;
            EXPECT_EQ(::getpgid(pid), pid);
            EXPECT_FALSE(fs::exists(ran));
            ::usleep(50'000);
            EXPECT_FALSE(fs::exists(ran)) << "the program ran before it was let go";
            return let_go;
        };
        auto p = sh("touch '" + ran + "'", o);
        // A refused child makes start fail, so the result's truth must equal let_go.
        ASSERT_EQ(static_cast<bool>(p), let_go);
        if (let_go) {
            EXPECT_EQ(p->id(), seen);
            ASSERT_EQ(p->wait(), Process::WaitStatus::Exited);
            EXPECT_TRUE(fs::exists(ran));
            fs::remove(ran);
        } else {
            // kill with signal 0 fails once the pid no longer exists, so the refused child was
            // reaped rather than left as a zombie.
            EXPECT_EQ(::kill(seen, 0), -1) << "a refused child is reaped";
            EXPECT_FALSE(fs::exists(ran));
        }
    }
}

TEST(TrayProcess, PipesNullStreamsArgumentsEnvironmentAndFolder) {
    TempDir dir;
    ProcessOptions o;
    o.std_input = o.std_output = StdStream::Pipe;
    o.std_error = StdStream::Null;
    // This list is the child's whole environment, so TRAY_X reaches the script.
    o.environment = std::vector<std::string>{"TRAY_X=a b"};
    o.working_dir = dir.path();
    auto p = Process::start(
        "/bin/sh", {"-c", "read l; echo \"$l|$TRAY_X|$(pwd)|$1\"; echo err >&2", "sh", "x \"y\""}, o);
    ASSERT_TRUE(p);
    ASSERT_EQ(::write(p->std_input().get(), "hi\n", 3), 3);
    // Closes this end of the input pipe, so the child's standard input sees its end.
    p->std_input().reset();
    std::string out;
    char buf[256];
    // Reads until end of file, which comes once the child closes standard output; standard error
    // goes to the null device, so "err" never shows up here.
    for (ssize_t n; (n = ::read(p->std_output().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    p->wait();
    // Compared with the canonical path, because the child's pwd reports the resolved folder, which
    // can differ from the temporary folder's spelled path.
    EXPECT_EQ(out, "hi|a b|" + fs::canonical(dir.path()).string() + "|x \"y\"\n");
    EXPECT_EQ(exit_code_of(*p), 0);
}

TEST(TrayProcess, ChildKeepsOnlyStandardDescriptors) {
    // The child inherits this descriptor unless start closes everything beyond the standard three.
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    ProcessOptions o;
    o.std_output = StdStream::Pipe;
    auto p = sh("ls /proc/self/fd | wc -l", o);
    ::close(leaked);
    ASSERT_TRUE(p);
    char buf[32] = {};
    // One read is enough for the short count; the last byte of buf stays zero, so atoi sees a
    // terminated string.
    ASSERT_GT(::read(p->std_output().get(), buf, sizeof buf - 1), 0);
    p->wait();
    // 0, 1, 2 and the descriptor that ls opens for the listing.
    EXPECT_EQ(std::atoi(buf), 4);
}

TEST(TrayProcess, JobEndsEverythingItStarted) {
    TempDir dir;
    const std::string pid_file = dir / "child.pid";
    ProcessOptions o;
    o.own_job = true;
    // The shell backgrounds sleep, records its pid and exits at once, leaving the sleep running
    // without its parent, but still in the job.
    auto p = sh("sleep 60 & echo $! > " + pid_file + "; exit 0", o);
    ASSERT_TRUE(p);
    const int child = read_pid_file(pid_file);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(ends_within(*p, kPatience));
    EXPECT_EQ(exit_code_of(*p), 0);
    // The job outlives its first process: the backgrounded sleep still runs after the shell has
    // exited.
    EXPECT_FALSE(process_gone(child));
    // Releasing the Process ends its job, and with it the orphaned sleep.
    p->release();
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, kPatience));
}

TEST(TrayProcess, JobDiesWithTheThreadThatStartedIt) {
    TempDir dir;
    const std::string pid_file = dir / "main.pid";
    int pid = 0;
    // The child is started from another thread, so that its end can follow from that thread's
    // exit.
    std::thread starter([&] {
        ProcessOptions o;
        o.own_job = true;
        // exec replaces the shell with sleep, so the pid written to the file is the sleeping
        // process itself.
        auto p = sh("echo $$ > " + pid_file + "; exec sleep 60", o);
        ASSERT_TRUE(p);
        pid = p->id();
        // Waits for the pid file, so the child has surely started before the thread exits.
        read_pid_file(pid_file);
        // Let go without ending it: only the death signal can end it now.
        static std::optional<Process> keep;
        // The static keeps the Process from being destroyed when the lambda returns.
        keep = std::move(*p);
    });
    starter.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, kPatience));
}

TEST(TrayProcess, ProcessProbe) {
    EXPECT_TRUE(process_is_running(::getpid()));
    EXPECT_TRUE(process_is_running(1));  // EPERM for non-root counts as running too
    auto p = sh("exit 0");
    ASSERT_TRUE(p);
    const int pid = p->id();
    p->wait();
    p->release();
    // A released process can no longer be asked.
    EXPECT_EQ(p->exit_code().error(), SysError::NoSuchProcess);
    // kill treats 0 and -1 as a process group and as every process, so the probe must report them,
    // like the ended pid, as NoSuchProcess instead of running.
    for (const int gone : {pid, 0, -1}) {
        SCOPED_TRACE(gone);
        const Status probe = process_is_running(gone);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), SysError::NoSuchProcess);
    }
}

TEST(TrayProcess, DetachedProgramRunsOnItsOwn) {
    TempDir dir;
    const std::string out = dir / "out";
    // $PPID is the shell's parent when it started; the test requires that parent not to be this
    // process.
    ASSERT_TRUE(Process::start_detached("/bin/sh", {"-c", "echo $PPID > " + out}, {}));
    const int parent = read_pid_file(out);
    ASSERT_GT(parent, 0) << "the program did not run";
    EXPECT_NE(parent, ::getpid());
}
