// The tool-server mode end to end: the built broker runs a test child in a
// real sandbox (as root or as an ordinary user) and relays its streams through real pipes.
#include <gtest/gtest.h>

#include <orvik/platform/sandbox/identity.h>

#include "broker_front_harness.h"
#include "orvik_test_wait.h"

namespace {

using namespace broker_test;

// Option that puts the built broker in the tool-server relay mode; every test here passes it to
// `f.options`.
const std::string STDIO = "--stdio-broker-v2";
// First line the broker writes to its output; each test expects it before any byte from the child.
const std::string READY = "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n";
const std::string PRESENT = "ORVIK-MCP-BROKER/2 STDERR_PRESENT\n";
// Builds one status line, e.g. diag("CHILD_DIAG_ERROR") gives "ORVIK-MCP-BROKER/2
// CHILD_DIAG_ERROR\n".
std::string diag(const std::string& code) { return "ORVIK-MCP-BROKER/2 " + code + "\n"; }

// Reads fd into got until it holds `needle` or the stream ends; `timeout` is
// exact, for checks that something does not arrive.
bool read_until(int fd, std::string& got, std::string_view needle, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so time spent on partial reads counts against the same budget.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero or negative remainder means the full timeout passed without the needle.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or interruption goes back to the top, where the deadline is checked
        // again.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or a read error: the result depends only on whether the needle has already
        // arrived.
        if (n <= 0) return got.find(needle) != std::string::npos;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The same, waiting as long as a loaded machine needs.
bool read_until(int fd, std::string& got, std::string_view needle) {
    // Waits 10 seconds scaled by `patience`, so a slow machine does not turn a late needle into a
    // failure.
    return read_until(fd, got, needle, orvik::test_support::patience(std::chrono::seconds(10)));
}

// The needle starts with a NUL byte, which none of these outputs carries, so the read runs until
// end of stream or the scaled timeout.
void read_to_end(int fd, std::string& got) { (void)read_until(fd, got, std::string(1, '\0') + "never"); }

class BrokerRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // Without an id range the broker cannot map ids into a sandbox, so the test skips instead
        // of failing.
        if (!orvik::platform::sandbox::profile_id_range())
            GTEST_SKIP()
                << "this account has no ids to give a sandbox: run as root or with a subordinate range";
    }
    std::string ledger() const {
        std::string text;
        // The grants ledger under the fixture's LOCALAPPDATA folder.
        const std::string path = f.lad / "Orvik/mcp-broker/grants/grants.json";
        const int fd = ::open(path.c_str(), O_RDONLY);
        // "(none)" tells a missing ledger apart from an empty one, which reads "[]".
        if (fd < 0) return "(none)";
        read_to_end(fd, text);
        ::close(fd);
        return text;
    }
    SandboxFixture f;
};

TEST_F(BrokerRelay, RelaysBothWaysAndBytesAfterTheFrameArriveFirst) {
    // An empty input string; all input is written by `converse` at the times the test picks.
    RunOptions o = f.options(STDIO, "");
    // the first lines travel in the same write as the request and the frame
    const std::string first = f.launch({"echo"}).json() + "\n" + frame("{}") + "one\n{\"jsonrpc\":\"2.0\"}\n";
    bool steps_ok = false;
    // `in` and `out` are passed by reference so the lambda can close them and set them to -1.
    o.converse = [&](int& in, int& out, std::string& got) {
        write_fully(in, first);
        // Waits for the second line before sending the third, so the relay is checked in both
        // directions while the child keeps running.
        bool ok = read_until(out, got, "echo:{\"jsonrpc\":\"2.0\"}\n");
        write_fully(in, "three\n");
        ok = ok && read_until(out, got, "echo:three\n");
        // closing the broker's input closes the child's: the echo server ends
        ::close(in);
        in = -1;
        // Collects the rest of the output until the broker closes its end after the child ends.
        read_to_end(out, got);
        steps_ok = ok;
    };
    const RunResult r = run_broker(o);
    EXPECT_TRUE(steps_ok);
    EXPECT_EQ(r.exit_code, 0);
    // The lines written together with the frame come back first, in order, after READY.
    EXPECT_EQ(r.out, READY + "echo:one\necho:{\"jsonrpc\":\"2.0\"}\necho:three\n");
    EXPECT_EQ(r.err, "");
    // "[]" shows a ledger that exists but holds no grant once the run ends.
    EXPECT_EQ(ledger(), "[]");
}

TEST_F(BrokerRelay, LastLineWithoutLineFeedIsFlushedAtExit) {
    // The input ends with "b" and no line feed; the expected output shows the broker still
    // forwards it when the child exits.
    const RunResult r = run_broker(f.options(STDIO, f.launch({"echo"}).json() + "\n" + frame("{}") + "a\nb"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, READY + "echo:a\necho:b");
}

TEST_F(BrokerRelay, UnfinishedLinesWaitUntilALineFeedOrAFullBuffer) {
    struct Case {
        int prompt;
        bool arrives_alone;  // without a line feed after it
    };
    // A 5-byte prompt is expected to stay in the line buffer, while a 2000-byte prompt is expected
    // to be forwarded without a line feed.
    for (const Case c : {Case{5, false}, Case{2000, true}}) {
        SCOPED_TRACE(c.prompt);
        const std::string prompt(static_cast<std::size_t>(c.prompt), 'p');
        RunOptions o = f.options(STDIO, "");
        bool alone = false;
        o.converse = [&](int& in, int& out, std::string& got) {
            // The "prompt" child is asked to print the given number of 'p' bytes with no line
            // feed, then read a reply.
            write_fully(in, f.launch({"prompt", std::to_string(c.prompt)}).json() + "\n" + frame("{}"));
            // a short prompt stays in the line buffer; a long one no longer fits
            alone = read_until(out, got, READY + prompt,
                               c.arrives_alone ? orvik::test_support::patience(std::chrono::seconds(10))
                                               : std::chrono::milliseconds(300));
            write_fully(in, "yes\n");
            ::close(in);
            in = -1;
            read_to_end(out, got);
        };
        const RunResult r = run_broker(o);
        EXPECT_EQ(alone, c.arrives_alone);
        EXPECT_EQ(r.exit_code, 0);
        // In both cases the final output is the same, because the line feed after "got yes"
        // flushes whatever was buffered.
        EXPECT_EQ(r.out, READY + prompt + "got yes\n");
    }
}

TEST_F(BrokerRelay, ChildThatExitsAtOnceStillGetsTheReadyLineFirst) {
    const RunResult r =
        run_broker(f.options(STDIO, f.launch({"exit", "7", "bye\n"}).json() + "\n" + frame("{}")));
    // The child's 7 does not show up: the broker still exits 0.
    EXPECT_EQ(r.exit_code, 0);  // the child's exit code says nothing of the broker's
    EXPECT_EQ(r.out, READY + "bye\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BrokerRelay, DescendantHoldingTheOutputEndsWithTheJob) {
    RunOptions o = f.options(STDIO, f.launch({"orphan"}).json() + "\n" + frame("{}"));
    // The broker's input stays open, so the run can end only because the job ends, not because
    // input hits end of file.
    o.close_stdin = false;
    o.timeout = std::chrono::seconds(20);
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run_broker(o);
    EXPECT_FALSE(r.timed_out);
    // The run must finish well before the 20-second timeout set above, even though an orphaned
    // descendant kept the output pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, orvik::test_support::patience(std::chrono::seconds(10)));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, READY);
}

TEST_F(BrokerRelay, HostClosingTheOutputFailsTheRelay) {
    RunOptions o = f.options(STDIO, "");
    o.converse = [&](int& in, int& out, std::string& got) {
        // The "flood" child keeps writing, so the broker goes on writing to an output the host has
        // closed.
        write_fully(in, f.launch({"flood"}).json() + "\n" + frame("{}"));
        (void)read_until(out, got, READY);
        ::close(out);
        out = -1;
    };
    const RunResult r = run_broker(o);
    // Exit code 1 and a single error line on stderr, while the ledger is still left empty.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line("CHILD_OUTPUT_PUMP_FAILED"));
    EXPECT_EQ(ledger(), "[]");
}

TEST_F(BrokerRelay, StandardErrorBecomesStatusLines) {
    const std::string code64(64, 'X');
    const std::string long_line(8192, 'x');
    std::string flood;
    // 4000 lines of noise keep stderr busy after the three-code limit, so the child's stderr must
    // still be drained to the end.
    for (int i = 0; i < 4000; ++i) flood += "noise line number " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string child_stderr;
        std::string expected;
    };
    // The broker writes PRESENT once any stderr byte arrives, then at most three classified codes.
    // An own code needs the exact upper-case prefix, no space after the colon, and 1 to 64
    // characters; otherwise the line becomes CHILD_DIAG_ERROR.
    const std::vector<Case> cases = {
        {"nothing", "", ""},
        {"one line feed", "\n", PRESENT},
        {"own code of 64", "ORVIK-MCP-DIAG:" + code64 + "\n", PRESENT + diag("CHILD_DIAG_" + code64)},
        {"own code with CR LF", "ORVIK-MCP-DIAG:OOM_1\r\n", PRESENT + diag("CHILD_DIAG_OOM_1")},
        {"own code of 65", "ORVIK-MCP-DIAG:" + code64 + "X\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"space after the colon", "ORVIK-MCP-DIAG: X\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"prefix in lower case", "orvik-mcp-diag:X\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"empty own code", "ORVIK-MCP-DIAG:\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"module and err_", "Error: Cannot find module 'x' ERR_MODULE\n",
         PRESENT + diag("CHILD_DIAG_FILE_UNAVAILABLE")},
        {"syntax and err_", "SyntaxError: ERR_BAD\n", PRESENT + diag("CHILD_DIAG_SCRIPT_INVALID")},
        {"eacces", "Error: EACCES open\n", PRESENT + diag("CHILD_DIAG_ACCESS_DENIED")},
        {"access is denied", "Access is denied.\n", PRESENT + diag("CHILD_DIAG_ACCESS_DENIED")},
        {"no such file", "open: No such file or directory\n", PRESENT + diag("CHILD_DIAG_FILE_UNAVAILABLE")},
        {"err_ alone", "code ERR_SOCKET\n", PRESENT + diag("CHILD_DIAG_RUNTIME_FAILURE")},
        {"blank bytes", " \t\f\r\n", PRESENT},
        {"vertical tab is not blank", "\v\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"three codes at most", "a\nb\n\nc\nd\ne\n",
         PRESENT + diag("CHILD_DIAG_ERROR") + diag("CHILD_DIAG_ERROR") + diag("CHILD_DIAG_ERROR")},
        {"8192 bytes and CR LF is too long", long_line + "\r\nboom\n", PRESENT + diag("CHILD_DIAG_ERROR")},
        {"8191 bytes and CR LF is classified", long_line.substr(1) + "\r\n",
         PRESENT + diag("CHILD_DIAG_ERROR")},
        {"too long at the end of input", long_line + long_line, PRESENT},
        {"last line without line feed", "ok\nfailed: ENOENT",
         PRESENT + diag("CHILD_DIAG_ERROR") + diag("CHILD_DIAG_FILE_UNAVAILABLE")},
        {"drained after three codes", "1\n2\n3\n" + flood,
         PRESENT + diag("CHILD_DIAG_ERROR") + diag("CHILD_DIAG_ERROR") + diag("CHILD_DIAG_ERROR")},
    };
    std::vector<RunOptions> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets its own file, so all runs can go at once without sharing input.
        const std::string file = f.root / ("stderr-" + std::to_string(i));
        write_file(file, cases[i].child_stderr);
        RunOptions o = f.options(STDIO, f.launch({"stderr", file}).json() + "\n" + frame("{}"));
        runs.push_back(o);
    }
    // Runs all brokers together; the results come back in the order of `runs`.
    const std::vector<RunResult> results = run_many(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i].exit_code, 0);
        // Stderr content never reaches the broker's output, which holds only READY.
        EXPECT_EQ(results[i].out, READY);
        EXPECT_EQ(results[i].err, cases[i].expected);
    }
}

TEST_F(BrokerRelay, SecretsReachTheChildOnlyAsItsEnvironment) {
    Launch l = f.launch({"env", "API_TOKEN", "PLAIN", "LOCALAPPDATA"});
    // Names API_TOKEN as a credential whose value has to come from the frame, not from the launch
    // request.
    l.credentials = {"API_TOKEN"};
    l.environment = {{"PLAIN", "p"}};
    const RunResult r =
        run_broker(f.options(STDIO, l.json() + "\n" + frame(secrets_payload({{"API_TOKEN", "s3cr3t"}}))));
    EXPECT_EQ(r.exit_code, 0);
    // The "env" child prints the variables it was asked about, in the order given, and the secret
    // appears among them.
    EXPECT_NE(r.out.find("API_TOKEN=s3cr3t\nPLAIN=p\n"), std::string::npos) << r.out;
    // the child's LOCALAPPDATA is its container's folder, not the broker's
    EXPECT_EQ(r.out.find("LOCALAPPDATA=" + f.lad.str() + "\n"), std::string::npos) << r.out;
}

}  // namespace
