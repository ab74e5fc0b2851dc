// The built orvik-indexer-tray as a process: command line, messages, exit
// codes, data folder, worker discovery, signals and the headless loop.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include "lock_files.h"
#include "tray_test_util.h"

using namespace tray_test;
using orvik::platform::Process;
using orvik::platform::ProcessOptions;
using orvik::platform::StdStream;

namespace {

// The exact text on standard error, trailing newline included, when the command line or startup
// fails.
constexpr const char* kCouldNotStart = "Indexer supervisor could not start.\n";
// The exact text on standard error when no usable worker program is found.
constexpr const char* kUnavailable = "Indexer worker is unavailable.\n";

// Copies the built program into a private bin folder, can link the fake worker beside it, and runs
// it with a controlled environment and with its outputs piped back to the test.
class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir / "bin";
        fs::create_directories(bin);
        // The program looks for its worker beside its own (resolved) executable,
        // so it is copied, not linked.
        fs::copy_file(ORVIK_INDEXER_TRAY_PATH, bin + "/orvik-indexer-tray");
        log = dir / "worker.log";
    }

    // The worker is a symbolic link to the fake worker, under whichever name the test picks.
    void install_worker(const std::string& name = "orvik-indexer-worker") {
        fs::create_symlink(support("tray_fake_worker"), bin + "/" + name);
    }

    // Removes the variables that change the program's behaviour (display, development mode,
    // reconcile interval, fake worker controls), so each test starts from a known state. APPDATA
    // points into the temporary folder. Extra entries come last, and since the last change of a
    // name wins, a test can set any of them.
    std::vector<std::string> base_env(const std::vector<std::string>& extra) const {
        std::vector<std::string> changes = {
            "TRAY_FAKE_LOG=" + log, "APPDATA=" + dir / "appdata", "DISPLAY",
            "WAYLAND_DISPLAY",      "ORVIK_DEVELOPMENT",          "ORVIK_INDEXER_RECONCILE_SECONDS",
            "TRAY_FAKE_SLEEP_MS",   "TRAY_FAKE_EXIT_CODES"};
        changes.insert(changes.end(), extra.begin(), extra.end());
        return environment_with(changes);
    }

    // `blocked`: from a parent that blocked the stop signals before it started the program.
    Process start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  bool blocked = false) {
        ProcessOptions o;
        o.std_input = StdStream::Null;
        o.std_output = StdStream::Pipe;
        o.std_error = StdStream::Pipe;
        o.environment = base_env(env);
        const std::string program = bin + "/orvik-indexer-tray";
        std::vector<std::string> a = args;
        // When blocked, the helper gets the program's path as its first argument and the program's
        // own arguments after it.
        if (blocked) a.insert(a.begin(), program);
        auto p = Process::start(blocked ? support("tray_start_blocked") : program, a, o);
        // A failed start cannot produce the Process this must return, and no test can go on
        // without it.
        if (!p) std::abort();
        return std::move(*p);
    }

    static std::string drain(orvik::platform::UniqueFd& fd) {
        return orvik::test_support::read_to_end(fd.get());
    }

    struct Outcome {
        int code = -1;
        std::string out, err;
    };
    // Waits for the end; on timeout it ends the whole job with code 99 and reaps it, then collects
    // both outputs. The code is -1 if none can be had.
    Outcome finish(Process& p, std::chrono::milliseconds timeout = kPatience) {
        Outcome o;
        if (!ends_within(p, timeout)) {
            // terminate_job rather than terminate, so that workers the program started end as
            // well.
            p.terminate_job(99);
            p.wait();
        }
        o.out = drain(p.std_output());
        o.err = drain(p.std_error());
        o.code = exit_code_of(p).value_or(-1);
        return o;
    }
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Process p = start(args, env);
        return finish(p);
    }

    // The fake worker's log lines of kind start, one for each worker launch.
    std::vector<LogEntry> starts() const { return entries_of(read_log(log), "start"); }

    TempDir dir;
    std::string bin, log;
};

}  // namespace

TEST_F(TrayProgram, UsageErrorsExit2WithoutSideEffects) {
    install_worker();
    // Each is a usage error: a missing value, a wrong-case flag, the = form, a positional
    // argument, and -h given after --no-tray.
    const std::vector<std::vector<std::string>> cases = {
        {"--data-dir"},
        {"--NO-TRAY"},
        {"--data-dir=" + dir / "d"},
        {"positional"},
        {"--no-tray", "--data-dir"},
        {"--no-tray", "-h"},
    };
    for (const auto& args : cases) {
        const Outcome o = run(args);
        EXPECT_EQ(o.code, 2) << testing::PrintToString(args);
        EXPECT_EQ(o.err, kCouldNotStart);
        EXPECT_EQ(o.out, "");
    }
    // A usage error neither creates a data folder nor starts a worker.
    EXPECT_FALSE(fs::exists(dir / "appdata"));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(TrayProgram, WorkerMissingExit1) {
    const Outcome o = run({"--no-tray", "--data-dir", dir / "d"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, kUnavailable);
    // The program checks for the worker before it creates the data folder.
    EXPECT_FALSE(fs::exists(dir / "d"));
    // A folder of the first name is no worker either.
    fs::create_directory(bin + "/orvik-indexer-worker");
    // Even without --data-dir, the run stops at the missing worker with the same message.
    EXPECT_EQ(run({"--no-tray"}).err, kUnavailable);
}

TEST_F(TrayProgram, WorkerNamesInOrder) {
    // A folder with the first name: the second name is used.
    fs::create_directory(bin + "/orvik-indexer-worker");
    install_worker("orvik-indexer");
    const std::string data = dir / "d";
    Process p = start({"--no-tray", "--data-dir", data});
    // The first start entry in the log shows which name the program picked.
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    ::kill(p.id(), SIGINT);
    EXPECT_EQ(finish(p).code, 0);
    // The fake worker logs its argv, and the program runs it with --once.
    EXPECT_EQ(starts()[0].rest, bin + "/orvik-indexer --once");

    // Both present: the first name wins.
    fs::remove(bin + "/orvik-indexer-worker");
    install_worker();
    // Without the old log, starts() sees only the second run.
    fs::remove(log);
    Process q = start({"--no-tray", "--data-dir", data});
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    ::kill(q.id(), SIGTERM);
    EXPECT_EQ(finish(q).code, 0);
    EXPECT_EQ(starts()[0].rest, bin + "/orvik-indexer-worker --once");
}

TEST_F(TrayProgram, HeadlessPassThenStopLockEndsWithExit0) {
    install_worker();
    const std::string data = dir / "a/b/data";
    // Of the two --data-dir options the last wins, and the first folder is never created; the
    // nested path shows that missing parent folders get created.
    Process p = start({"--data-dir", dir / "ignored", "--no-tray", "--data-dir", data},
                      {"ORVIK_INDEXER_RECONCILE_SECONDS=1"});
    ASSERT_TRUE(wait_until([&] { return starts().size() >= 2; }, kPatience));
    const auto entries = read_log(log);
    // Start, exit, start: at least three entries once two starts are logged.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, "exit");
    // The reconcile interval from the environment (1 s), to within a pass or two.
    EXPECT_GE(entries[2].ms - entries[1].ms, 1000 - 5);
    // patience stretches the upper bound on a loaded machine.
    EXPECT_LT(entries[2].ms - entries[1].ms, patience(2500ms).count());
    EXPECT_FALSE(fs::exists(dir / "ignored"));

    // Another process holding the stop lock is the request to stop; the program has to notice it
    // on a later pass and exit with 0.
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    ASSERT_TRUE(asker.held());
    const Outcome o = finish(p);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    for (auto name : {orvik::tray::SUPERVISOR_LOCK_FILE, orvik::tray::STOP_LOCK_FILE})
        EXPECT_TRUE(fs::is_regular_file(data + "/" + std::string(name)));
}

TEST_F(TrayProgram, ProbesOfAnotherTrayDoNotStopIt) {
    install_worker();
    const std::string data = dir / "d";
    // A 60-second worker keeps the first pass running, so no second start is expected while the
    // probes run.
    Process p = start({"--no-tray", "--data-dir", data}, {"TRAY_FAKE_SLEEP_MS=60000"});
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    {
        std::vector<std::unique_ptr<StopProber>> others;
        for (int i = 0; i < 4; ++i) {
            // Four other processes probe the stop lock in a tight loop; each is ready once it has
            // printed "probing".
            others.push_back(std::make_unique<StopProber>(data));
            ASSERT_TRUE(others.back()->probing());
        }
        // A dozen passes of the tray, each with its own probe of the stop lock.
        std::this_thread::sleep_for(3s);
    }
    // A tray that took a probe for a request is shutting down (holding the
    // stop lock while its worker gets its grace) or has ended.
    EXPECT_FALSE(orvik::tray::stop_requested(data)) << "the tray took a probe for a stop request";
    // exit_code_of is empty while the program still runs.
    EXPECT_FALSE(exit_code_of(p)) << "the tray took a probe for a stop request";
    // Still a single start: the worker was neither stopped nor restarted.
    EXPECT_EQ(starts().size(), 1u);
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    ASSERT_TRUE(asker.held());
    const Outcome o = finish(p);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
}

TEST_F(TrayProgram, SignalsEndAHeadlessRunWithExit0AndEndTheWorker) {
    install_worker();
    // A running worker gets its grace, then it ends with the program.
    Process p = start({"--no-tray", "--data-dir", dir / "d"}, {"TRAY_FAKE_SLEEP_MS=60000"});
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    // The fake worker logs its own pid, which is used to check that it ended with the program.
    const int worker = starts()[0].pid;
    ::kill(p.id(), SIGINT);
    const Outcome o = finish(p);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    // By the time the program has exited, its worker has ended too.
    EXPECT_TRUE(process_gone(worker));
    // The other console events, during the reconcile wait.
    for (int sig : {SIGTERM, SIGHUP}) {
        fs::remove(log);
        Process q = start({"--no-tray", "--data-dir", dir / "d"});
        // A logged exit means the first pass is over, so the signal arrives during the reconcile
        // wait.
        ASSERT_TRUE(wait_until([&] { return !entries_of(read_log(log), "exit").empty(); }, kPatience));
        ::kill(q.id(), sig);
        EXPECT_EQ(finish(q).code, 0) << sig;
    }
}

TEST_F(TrayProgram, SignalsThatTheParentBlockedStillEndTheRun) {
    install_worker();
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        fs::remove(log);
        // The helper blocks the signals and then runs the program; a blocked mask is inherited
        // across exec, so the program has to unblock them to be stopped.
        Process p = start({"--no-tray", "--data-dir", dir / "d"}, {}, true);
        ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
        ::kill(p.id(), sig);
        const Outcome o = finish(p);
        EXPECT_EQ(o.code, 0) << sig;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(TrayProgram, SecondSupervisorExitsAtOnce) {
    install_worker();
    const std::string data = dir / "d";
    fs::create_directories(data);
    // Another process already holds the supervisor lock, so this run must exit with 0 without ever
    // starting a worker.
    LockHolder first({data + "/" + std::string(orvik::tray::SUPERVISOR_LOCK_FILE)});
    ASSERT_TRUE(first.held());
    const Outcome o = run({"--no-tray", "--data-dir", data});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(TrayProgram, DataFolderFromTheEnvironment) {
    install_worker();
    struct Case {
        std::vector<std::string> env;
        std::string folder;
    };
    // The default is APPDATA/Orvik; only the exact value "true" selects Orvik-Dev. With APPDATA
    // and XDG_DATA_HOME removed, the folder falls back to HOME/.local/share/Orvik, and USERPROFILE
    // is ignored.
    const Case cases[] = {
        {{}, dir / "appdata/Orvik"},
        {{"ORVIK_DEVELOPMENT=true"}, dir / "appdata/Orvik-Dev"},
        {{"ORVIK_DEVELOPMENT=True"}, dir / "appdata/Orvik"},
        {{"APPDATA", "XDG_DATA_HOME", "USERPROFILE=" + dir / "profile"}, dir / "home/.local/share/Orvik"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = c.env;
        // HOME is always the temporary one, so the fallback never reaches the real home folder.
        env.push_back("HOME=" + dir / "home");
        fs::remove(log);
        Process p = start({"--no-tray"}, env);
        // The worker starts once the supervisor holds its lock in the folder.
        ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience)) << c.folder;
        EXPECT_TRUE(fs::exists(c.folder + "/" + std::string(orvik::tray::SUPERVISOR_LOCK_FILE))) << c.folder;
        ::kill(p.id(), SIGINT);
        EXPECT_EQ(finish(p).code, 0);
    }
}

TEST_F(TrayProgram, StartupErrorExit1) {
    install_worker();
    write_file(dir / "file", "x");
    // A plain file stands where the data folder should be, so startup fails with exit 1 and the
    // could-not-start message.
    const Outcome o = run({"--no-tray", "--data-dir", dir / "file"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, kCouldNotStart);
}

TEST_F(TrayProgram, WithoutADisplayTheTrayRunsHeadless) {
    install_worker();
    const std::string data = dir / "d";
    // base_env removes DISPLAY and WAYLAND_DISPLAY, so even without --no-tray the program runs
    // headless.
    Process p = start({"--data-dir", data});
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    // The stop lock stays held for the whole of finish; that request is what ends the headless
    // run.
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    const Outcome o = finish(p);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
}
