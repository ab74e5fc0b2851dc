// The supervisor loop in this process with short intervals, running the fake
// worker as a real child and real lock holders in other processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lock_files.h"
#include "runner.h"
#include "tray_test_util.h"

using namespace orvik::tray;
using namespace tray_test;

namespace {

class TraySupervisorLoop : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = dir / "profile/data";
        log = dir / "worker.log";
        ::setenv("TRAY_FAKE_LOG", log.c_str(), 1);
        for (const char* v : {"TRAY_FAKE_EXIT_CODES", "TRAY_FAKE_SLEEP_MS", "TRAY_FAKE_STATUS_DIR",
                              "TRAY_FAKE_STATUS", "TRAY_FAKE_CHILD_PID_FILE"})
            ::unsetenv(v);
        config.data_dir = data_dir;
        config.worker_path = support("tray_fake_worker");
        config.reconcile_interval = Duration(300);
        config.poll_interval = Duration(20);
        config.stop_grace = Duration(300);
        config.failure_backoff_base = Duration(100);
        config.worker_state = new_shared_flag();
        config.paused = new_shared_flag();
    }
    void TearDown() override { stop(); }

    void start() {
        thread = std::thread([this] {
            tid = static_cast<pid_t>(::gettid());
            result = run_supervisor(config, stop_flag);
        });
    }
    void stop() {
        stop_flag.store(1);
        if (thread.joinable()) thread.join();
    }
    int state() const { return config.worker_state->load(); }
    std::vector<LogEntry> starts() const { return entries_of(read_log(log), "start"); }
    std::vector<LogEntry> exits() const { return entries_of(read_log(log), "exit"); }
    bool wait_starts(std::size_t n, std::chrono::milliseconds t = kPatience) {
        return wait_until([&] { return starts().size() >= n; }, t);
    }

    TempDir dir;
    std::string data_dir, log;
    SupervisorConfig config;
    StopFlag stop_flag{0};
    orvik::platform::Status result = SysError::Other;
    std::thread thread;
    std::atomic<pid_t> tid{0};
};

// Voluntary context switches of a thread of this process so far: a thread
// that only sleeps makes one per sleep.
long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

}  // namespace

TEST_F(TraySupervisorLoop, OnePassAtATimeWithReconcileWait) {
    ::setenv("TRAY_FAKE_SLEEP_MS", "100", 1);
    start();
    ASSERT_TRUE(wait_until([&] { return state() == static_cast<int>(WorkerState::Indexing); }, kPatience));
    ASSERT_TRUE(wait_starts(3));
    stop();
    EXPECT_TRUE(result);
    EXPECT_TRUE(fs::is_directory(data_dir));

    const auto entries = read_log(log);
    // start, exit, start, exit, ...: never two workers at once.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].kind, i % 2 == 0 ? "start" : "exit") << i;
        if (i % 2 == 0) { EXPECT_EQ(entries[i].rest, config.worker_path + " --once"); }
    }
    const auto s = starts();
    const auto e = exits();
    ASSERT_GE(e.size(), 2u);
    for (std::size_t i = 0; i + 1 < s.size() && i < e.size(); ++i) {
        const long long wait = s[i + 1].ms - e[i].ms;
        EXPECT_GE(wait, 300 - 5) << i;
        EXPECT_LT(wait, 300 + patience(3000ms).count()) << i;
    }
    EXPECT_EQ(state(), static_cast<int>(WorkerState::Standby));
}

TEST_F(TraySupervisorLoop, FailuresBackOffAndSuccessResets) {
    // Three failures, a success, then a failure again.
    ::setenv("TRAY_FAKE_EXIT_CODES", "1,2,1,0,1", 1);
    config.failure_backoff_base = Duration(300);
    start();
    bool saw_unavailable = false;
    ASSERT_TRUE(wait_until(
        [&] {
            saw_unavailable = saw_unavailable || state() == static_cast<int>(WorkerState::Unavailable);
            return starts().size() >= 6;
        },
        kPatience));
    stop();
    EXPECT_TRUE(saw_unavailable);
    const auto s = starts();
    const auto e = exits();
    // The exact lengths are failure_backoff's (tested on their own); here the
    // lower bounds, and the reset after the success: an unreset count would
    // wait 2400 ms after the last failure.
    const long long expected[] = {300, 600, 1200, 300, 300};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(s[i + 1].ms - e[i].ms, expected[i] - 5) << i;
    EXPECT_LT(s[5].ms - e[4].ms, 2400 - 5);
}

TEST_F(TraySupervisorLoop, MissingWorkerCountsAsFailedStarts) {
    config.worker_path = dir / "gone";
    start();
    ASSERT_TRUE(wait_until([&] { return state() == static_cast<int>(WorkerState::Unavailable); }, kPatience));
    // Unavailable stays for the whole back-off, across passes.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(state(), static_cast<int>(WorkerState::Unavailable));
    stop();
    EXPECT_TRUE(result);
    EXPECT_EQ(state(), static_cast<int>(WorkerState::Standby));
}

TEST_F(TraySupervisorLoop, PauseStopsWorkerWithinGraceAndResumeRestartsIt) {
    ::setenv("TRAY_FAKE_SLEEP_MS", "20000", 1);
    config.failure_backoff_base = Duration(60'000);
    start();
    ASSERT_TRUE(wait_starts(1));
    const int pid = starts()[0].pid;
    const long long paused_at = now_ms();
    config.paused->store(1);
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, kPatience));
    const long long gone_after = now_ms() - paused_at;
    EXPECT_GE(gone_after, 300 - 30);  // the grace was given
    EXPECT_EQ(state(), static_cast<int>(WorkerState::WaitingLock));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(starts().size(), 1u);

    // No failure was counted (that would wait a minute): the next start comes at the next pass.
    const long long resumed_at = now_ms();
    config.paused->store(0);
    ASSERT_TRUE(wait_starts(2));
    EXPECT_LT(starts()[1].ms - resumed_at, 10'000);
    EXPECT_TRUE(exits().empty());
}

TEST_F(TraySupervisorLoop, DesktopPresenceStopsWorkerAndShowsStandby) {
    ::setenv("TRAY_FAKE_SLEEP_MS", "20000", 1);
    config.failure_backoff_base = Duration(60'000);
    start();
    ASSERT_TRUE(wait_starts(1));
    const int pid = starts()[0].pid;
    {
        LockHolder desktop({platform_path(data_dir, DESKTOP_PRESENCE_LOCK_FILE)});
        ASSERT_TRUE(desktop.held());
        ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, kPatience));
        EXPECT_EQ(state(), static_cast<int>(WorkerState::Standby));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(starts().size(), 1u);
    }
    // Once the desktop application is gone, a worker starts at the next pass
    // (a failure would have meant a minute of back-off).
    ASSERT_TRUE(wait_starts(2));
}

TEST_F(TraySupervisorLoop, PresenceDuringBackoffShowsStandbyAndKeepsTheWait) {
    ::setenv("TRAY_FAKE_EXIT_CODES", "1", 1);
    // A back-off that outlasts the test.
    config.failure_backoff_base = Duration(600'000);
    start();
    ASSERT_TRUE(wait_until([&] { return state() == static_cast<int>(WorkerState::Unavailable); }, kPatience));
    {
        LockHolder desktop({platform_path(data_dir, DESKTOP_PRESENCE_LOCK_FILE)});
        ASSERT_TRUE(desktop.held());
        ASSERT_TRUE(wait_until([&] { return state() == static_cast<int>(WorkerState::Standby); }, kPatience));
    }
    // Every pass probes the presence lock once; two whole passes after the
    // desktop application ended, a lost wait would have started a worker.
    FileReads passes(data_dir, DESKTOP_PRESENCE_LOCK_FILE);
    ASSERT_TRUE(passes.wait(3));
    EXPECT_EQ(state(), static_cast<int>(WorkerState::Standby));
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(TraySupervisorLoop, StopLockOfAnotherProcessEndsTheLoop) {
    ::setenv("TRAY_FAKE_SLEEP_MS", "20000", 1);
    start();
    ASSERT_TRUE(wait_starts(1));
    const int pid = starts()[0].pid;
    LockHolder asker({platform_path(data_dir, STOP_LOCK_FILE)});
    ASSERT_TRUE(asker.held());
    const long long asked_at = now_ms();
    thread.join();
    EXPECT_TRUE(result);
    EXPECT_GE(now_ms() - asked_at, 300 - 30);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(state(), static_cast<int>(WorkerState::Standby));
}

TEST_F(TraySupervisorLoop, ShutdownHoldsTheStopLockWhileTheWorkerStops) {
    ::setenv("TRAY_FAKE_SLEEP_MS", "60000", 1);
    // A grace longer than any wait here: the worker's end, not the grace, ends the stop.
    config.stop_grace = Duration(600'000);
    start();
    ASSERT_TRUE(wait_starts(1));
    const int pid = starts()[0].pid;
    stop_flag.store(1);
    // During the grace the stop lock is held by the supervisor.
    EXPECT_TRUE(wait_until([&] { return lock_is_held(data_dir, STOP_LOCK_FILE); }, kPatience));
    ::kill(pid, SIGKILL);
    thread.join();
    EXPECT_FALSE(lock_is_held(data_dir, STOP_LOCK_FILE));
    EXPECT_FALSE(lock_is_held(data_dir, SUPERVISOR_LOCK_FILE));
}

TEST_F(TraySupervisorLoop, StopFlagEndsASleepWithinASlice) {
    config.poll_interval = Duration(600'000);
    ::setenv("TRAY_FAKE_EXIT_CODES", "0", 1);
    start();
    ASSERT_TRUE(wait_starts(1));
    // The worker has started, so the supervisor now sleeps out its 10-minute
    // pass, looking at the stop flag after each slice of 100 ms: it wakes
    // about ten times a second, and a slice five times longer would not pass.
    std::this_thread::sleep_for(100ms);
    const long before = voluntary_switches(tid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_GE(voluntary_switches(tid) - before, 4);
    stop();
    EXPECT_TRUE(result);
}

TEST_F(TraySupervisorLoop, WorkerChildEndsWithTheJob) {
    const std::string pid_file = dir / "child.pid";
    ::setenv("TRAY_FAKE_CHILD_PID_FILE", pid_file.c_str(), 1);
    ::setenv("TRAY_FAKE_SLEEP_MS", "100", 1);
    config.reconcile_interval = Duration(60'000);
    start();
    ASSERT_TRUE(wait_until([&] { return !exits().empty(); }, kPatience));
    int child = 0;
    ASSERT_TRUE(wait_until([&] { return (child = std::atoi(read_file(pid_file).c_str())) > 0; }, kPatience));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, kPatience));
}

TEST_F(TraySupervisorLoop, SecondSupervisorReturnsAtOnce) {
    fs::create_directories(data_dir);
    LockHolder other({platform_path(data_dir, SUPERVISOR_LOCK_FILE)});
    ASSERT_TRUE(other.held());
    config.worker_state->store(7);
    EXPECT_TRUE(run_supervisor(config, stop_flag));
    EXPECT_EQ(state(), 7);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(TraySupervisorLoop, StartupErrors) {
    write_file(dir / "file", "x");
    config.data_dir = dir / "file";
    EXPECT_FALSE(run_supervisor(config, stop_flag));
    config.data_dir = dir / "file/below";
    EXPECT_FALSE(run_supervisor(config, stop_flag));
    EXPECT_FALSE(fs::exists(log));
}
