// The single-command mode end to end: the built broker runs a test command in
// a real sandbox (as root or as an ordinary user) under its limits and prints one result line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <orvik/platform/sandbox/identity.h>

#include "broker_front_harness.h"
#include "exec.h"
#include "orvik_test_net.h"
#include "orvik_test_wait.h"

namespace {

using namespace broker_test;

const std::string EXEC = "--exec-sandbox-v1";

struct ExecResult {
    bool ok = false;
    std::int64_t exit_code = 0;
    bool timed_out = false, memory = false, processes = false;
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
};

// The result line, read back: one compact object with its eight keys in order.
ExecResult parse_result(const std::string& line) {
    ExecResult r;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return r;
    const auto v = orvik::json::parse(std::string_view(line).substr(0, line.size() - 1));
    if (!v || !v->is_object() || v->members.size() != 8) return r;
    const char* keys[] = {"exitCode", "timedOut", "memoryExceeded",  "processesExceeded",
                          "stdout",   "stderr",   "stdoutTruncated", "stderrTruncated"};
    for (int i = 0; i < 8; ++i) {
        if (v->members[static_cast<std::size_t>(i)].first != keys[i]) return r;
    }
    const auto& m = v->members;
    if (m[0].second.kind == orvik::json::Value::Kind::Unsigned)
        r.exit_code = static_cast<std::int64_t>(m[0].second.u64);
    else
        return r;
    r.timed_out = m[1].second.boolean;
    r.memory = m[2].second.boolean;
    r.processes = m[3].second.boolean;
    r.out = m[4].second.str;
    r.err = m[5].second.str;
    r.out_truncated = m[6].second.boolean;
    r.err_truncated = m[7].second.boolean;
    r.ok = true;
    return r;
}

class BrokerExec : public ::testing::Test {
protected:
    void SetUp() override {
        if (!orvik::platform::sandbox::profile_id_range())
            GTEST_SKIP()
                << "this account has no ids to give a sandbox: run as root or with a subordinate range";
    }
    RunResult run(const Exec& e, const std::string& frame_payload = "{}") {
        return run_broker(f.options(EXEC, e.json() + "\n" + frame(frame_payload)));
    }
    SandboxFixture f;
};

TEST_F(BrokerExec, ReportsExitCodeStreamsAndSecrets) {
    Exec e = f.exec({"env", "DB_SECRET", "PLAIN"});
    e.environment = {{"PLAIN", "p"}};
    e.credentials = {"DB_SECRET"};
    RunResult r = run(e, secrets_payload({{"DB_SECRET", "hunter2"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExecResult x = parse_result(r.out);
    ASSERT_TRUE(x.ok) << r.out;
    EXPECT_EQ(x.out, "DB_SECRET=hunter2\nPLAIN=p\n");

    r = run(f.exec({"write", "3", "2", "0", "42"}));
    EXPECT_EQ(r.out,
              "{\"exitCode\":42,\"timedOut\":false,\"memoryExceeded\":false,\"processesExceeded\":false,"
              "\"stdout\":\"ooo\",\"stderr\":\"ee\",\"stdoutTruncated\":false,\"stderrTruncated\":false}\n");
    EXPECT_EQ(r.exit_code, 0);

    // nothing written: empty texts, no flags
    x = parse_result(run(f.exec({"write", "0", "0", "0", "0"})).out);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.out, "");
    EXPECT_EQ(x.err, "");
    EXPECT_FALSE(x.out_truncated || x.err_truncated || x.timed_out || x.memory || x.processes);
}

TEST_F(BrokerExec, OutputBudgetAndTimeLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint64_t budget;
        std::uint64_t timeout_ms;
        std::int64_t exit_code;
        bool timed_out, out_truncated, err_truncated;
        std::size_t kept;  // bytes kept of both streams
    };
    const std::vector<Case> cases = {
        {"exactly the budget",
         {"write", "600", "400", "0.3", "3"},
         1000,
         10'000,
         3,
         false,
         false,
         false,
         1000},
        {"one byte more, still running",
         {"write", "601", "400", "5", "3"},
         1000,
         10'000,
         122,
         false,
         true,
         true,
         1000},
        {"time limit", {"write", "1", "1", "10", "0"}, 1000, 1500, 124, true, false, false, 2},
    };
    std::vector<RunOptions> runs;
    for (const Case& c : cases) {
        Exec e = f.exec(c.args);
        e.output = c.budget;
        e.timeout_ms = c.timeout_ms;
        runs.push_back(f.options(EXEC, e.json() + "\n" + frame("{}")));
    }
    const std::vector<RunResult> results = run_many(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(results[i].exit_code, 0) << results[i].err;
        const ExecResult x = parse_result(results[i].out);
        ASSERT_TRUE(x.ok) << results[i].out;
        EXPECT_EQ(x.exit_code, c.exit_code);
        EXPECT_EQ(x.timed_out, c.timed_out);
        EXPECT_EQ(x.out_truncated, c.out_truncated);
        EXPECT_EQ(x.err_truncated, c.err_truncated);
        EXPECT_EQ(x.out.size() + x.err.size(), c.kept);
        EXPECT_EQ(x.out.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(x.err.find_first_not_of('e'), std::string::npos);
    }
}

TEST_F(BrokerExec, CommandOverTheBudgetThatEndsByItself) {
    // Whether the command's end falls in the poll period of the overflow is a
    // matter of timing: either it ended first (its own code, only the stream
    // that lost bytes marked) or the broker ended the job for the budget (both
    // marked; the code is 122 unless the command had just ended by itself).
    // the shell's own printf writes, and the command ends right after
    Exec e = f.exec({"exit", "5", std::string(1001, 'o')});
    e.output = 1000;
    bool ended_first = false;
    for (int attempt = 0; attempt < 5 && !ended_first; ++attempt) {
        const ExecResult x = parse_result(run(e).out);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(x.out.size(), 1000u);
        EXPECT_TRUE(x.out_truncated);
        EXPECT_FALSE(x.timed_out);
        if (!x.err_truncated) {
            EXPECT_EQ(x.exit_code, 5);
            ended_first = true;
        } else {
            EXPECT_TRUE(x.exit_code == 122 || x.exit_code == 5) << x.exit_code;
        }
    }
    EXPECT_TRUE(ended_first);
}

// Which limit a poll looks at first, through the wait itself: the command
// sleeps, so every poll finds it running, and the budget and the clock are set
// before the first one, whatever the machine's load.
TEST_F(BrokerExec, BudgetIsTestedBeforeTheClock) {
    using namespace orvik::broker;
    const std::string run_dir = f.lad / "run";
    fs::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    ::setenv("LOCALAPPDATA", f.lad.str().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    struct Case {
        bool exceeded, late;
        std::uint32_t exit_code;
        bool timed_out, output_limit;
    };
    const Case cases[] = {
        {true, true, OUTPUT_LIMIT_EXIT_CODE, false, true},
        {false, true, TIMEOUT_EXIT_CODE, true, false},
        {true, false, OUTPUT_LIMIT_EXIT_CODE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "exceeded " << c.exceeded << ", late " << c.late);
        LaunchRequest request;
        request.executable = f.child();
        request.arguments = {"write", "0", "0", "60", "0"};
        request.allowed_read_roots = {f.root.str()};
        SecretMap secrets;
        auto run = start_sandboxed_run(request, secrets, {}, 1ull << 30, 64);
        ASSERT_TRUE(run) << run.error().text;
        OutputBudget budget;
        budget.limit = 1;
        budget.exceeded = c.exceeded;
        const auto start =
            std::chrono::steady_clock::now() - (c.late ? std::chrono::hours(1) : std::chrono::hours(0));
        const auto waited = wait_with_limits(run->child, run->job, budget, start, c.late ? 1 : 3'600'000);
        ASSERT_TRUE(waited) << waited.error().text;
        EXPECT_EQ(waited->timed_out, c.timed_out);
        EXPECT_EQ(waited->output_limit, c.output_limit);
        EXPECT_EQ(child_exit_code(run->child), c.exit_code);
        run->teardown();
    }
}

TEST_F(BrokerExec, OutputIsDecodedAndEscapedIntoOneLine) {
    // budget ends inside the euro sign: its first byte becomes one U+FFFD
    Exec e = f.exec({"raw", "ab\\342\\202\\254"});
    e.output = 3;
    ExecResult x = parse_result(run(e).out);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.out, "ab\xEF\xBF\xBD");
    EXPECT_TRUE(x.out_truncated);

    // control characters, quote, backslash, DEL, a solidus and invalid UTF-8
    const RunResult r = run(f.exec({"raw", "\\001\\037\\177\\042\\134/\\n\\t\\b\\f\\r\\377\\303("}));
    EXPECT_EQ(
        r.out,
        "{\"exitCode\":0,\"timedOut\":false,\"memoryExceeded\":false,\"processesExceeded\":false,"
        "\"stdout\":\"\\u0001\\u001f\x7f\\\"\\\\/\\n\\t\\b\\f\\r\xEF\xBF\xBD\xEF\xBF\xBD(\",\"stderr\":\"\","
        "\"stdoutTruncated\":false,\"stderrTruncated\":false}\n");
}

TEST_F(BrokerExec, StandardInputEndsAtOnceAndDescendantsEndWithTheJob) {
    RunOptions o = f.options(EXEC, f.exec({"stdin"}).json() + "\n" + frame("{}") + "left for nobody\n");
    o.close_stdin = false;
    ExecResult x = parse_result(run_broker(o).out);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.out, "eof");

    const auto t0 = std::chrono::steady_clock::now();
    x = parse_result(run(f.exec({"grandchild"})).out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, orvik::test_support::patience(std::chrono::seconds(10)));
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_EQ(x.out, "grand\n");
    EXPECT_EQ(x.err, "grand-err\n");
}

TEST_F(BrokerExec, NoNetworkAndNoFilesOutsideTheRoots) {
    // a listener on the host's loopback that the command must not reach
    const orvik::test_support::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string port = listener.port();

    TempDir outside;
    write_file(outside / "public.txt", "world-readable\n", 0644);
    fs::create_directories(f.root / "out");

    struct Case {
        std::vector<std::string> args;
        bool writable_out;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"connect", port}, false, "refused"},
        {{"read", outside / "public.txt"}, false, "denied"},
        {{"read", f.child()}, false, "read"},
        {{"create", f.root / "in-read-root"}, false, "denied"},
        {{"create", outside / "new"}, false, "denied"},
        {{"create", f.root / "out/new"}, true, "created"},
    };
    std::vector<RunOptions> runs;
    for (const Case& c : cases) {
        Exec e = f.exec(c.args);
        if (c.writable_out) e.write_roots = {f.root / "out"};
        runs.push_back(f.options(EXEC, e.json() + "\n" + frame("{}")));
    }
    const std::vector<RunResult> results = run_many(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args[0] + " " + cases[i].args[1]);
        const ExecResult x = parse_result(results[i].out);
        ASSERT_TRUE(x.ok) << results[i].out << results[i].err;
        EXPECT_EQ(x.out, cases[i].expected);
    }
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(f.root / "in-read-root"));
}

TEST_F(BrokerExec, ResultGoesNowhereWithoutStandardOutputAndFailsOnAClosedOne) {
    // started without standard output: the result is accepted and discarded
    RunOptions o = f.options(EXEC, f.exec({"exit", "0", "x"}).json() + "\n" + frame("{}"));
    o.no_stdout = true;
    RunResult r = run_broker(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");

    // a host that closed its end: the line feed cannot be written
    o = f.options(EXEC, "");
    o.converse = [&](int& in, int& out, std::string&) {
        ::close(out);
        out = -1;
        write_fully(in, f.exec({"exit", "0", "x"}).json() + "\n" + frame("{}"));
    };
    r = run_broker(o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line("BROKER_OUTPUT_FAILED"));
}

}  // namespace
