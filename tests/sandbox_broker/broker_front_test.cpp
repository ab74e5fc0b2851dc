// The broker's command line, request line, secret frame and request checks,
// seen from outside: the built program run with real pipes.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "broker_front_harness.h"

namespace {

using namespace broker_test;

// Codes that a run gives before it creates anything.
bool is_front_code(const std::string& err) {
    // Checks the error output for each of these ten codes as a whole error line, prefix and line
    // feed included, so one code cannot match inside another. A hit means the run stopped while
    // reading or checking the request. A case expected to pass must print none of them. Any other
    // error line comes from a later step, such as the grant that the fixture's ledger path blocks.
    for (const char* code :
         {"REQUEST_MISSING", "REQUEST_TOO_LARGE", "REQUEST_READ_FAILED", "REQUEST_INVALID_JSON",
          "SECRET_FRAME_HEADER", "SECRET_FRAME_SIZE", "SECRET_FRAME_TRUNCATED", "SECRET_FRAME_INVALID",
          "SECRET_POLICY_REJECTED", "INVALID_REQUEST"}) {
        // Searching for the whole line, not the bare code, keeps the check exact, since codes such
        // as "REQUEST_INVALID_JSON" and "INVALID_REQUEST" share words.
        if (err.find(error_line(code)) != std::string::npos) return true;
    }
    // No front code in the text: either nothing was printed or the error came from a step after
    // the checks.
    return false;
}

// A folder tree to point requests at, and a ledger folder that cannot be made
// (under a regular file), so that a request that passes every check ends at
// its first grant instead of running anything.
class Fixture {
public:
    // Builds the tree the cases point at. "a" and "ab" are sibling folders whose names share a
    // prefix. "outside" lies beyond every read root. "sys/bin" is reached only when a case sets
    // SystemRoot or a ProgramFiles variable. "real" is the target of the "link" folder.
    Fixture() {
        fs::create_directories(dir / "work/sub");
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "ab");
        fs::create_directories(dir / "outside");
        fs::create_directories(dir / "sys/bin");
        fs::create_directories(dir / "real");
        // Each tool is a tiny shell script with mode 0755, so the checks see a regular, executable
        // file.
        write_file(dir / "work/bin/tool", "#!/bin/sh\nexit 0\n", 0755);
        write_file(dir / "outside/tool", "#!/bin/sh\nexit 0\n", 0755);
        write_file(dir / "sys/bin/tool", "#!/bin/sh\nexit 0\n", 0755);
        write_file(dir / "real/tool", "#!/bin/sh\nexit 0\n", 0755);
        // A regular file, so any path below it, such as the ledger path, can never be created.
        write_file(dir / "blocker", "");
        // Three links for the link cases: a folder link at the top, a folder link inside work, and
        // a file link to the tool inside work.
        fs::create_directory_symlink(dir / "real", dir.path() / "link");
        fs::create_directory_symlink(dir / "work/sub", dir.path() / "work/sublink");
        fs::create_symlink(dir / "work/bin/tool", dir.path() / "work/toollink");
    }
    // Removed with everything in it when the fixture is destroyed.
    TempDir dir;
    std::string work() const { return dir / "work"; }
    std::string tool() const { return dir / "work/bin/tool"; }
    // Lies below the regular file "blocker", so a request that passes every check fails when the
    // broker tries to make its ledger folder, and nothing is run.
    std::string no_ledger() const { return dir / "blocker/ledger"; }

    // Smallest tool-server request that passes the checks: the tool lies inside the single read
    // root, and the allow-list and credential list are empty.
    Launch launch() const {
        Launch l;
        l.executable = tool();
        l.read_roots = {work()};
        return l;
    }
    // Smallest single-command request: the working directory is the read root itself, and the
    // limits keep the Exec defaults, which are all nonzero.
    Exec exec() const {
        Exec e;
        e.executable = tool();
        e.working_directory = work();
        e.read_roots = {work()};
        return e;
    }
    // Starts the real broker binary once and waits for it, with the fixture's environment
    // overrides applied.
    RunResult run(const std::string& mode, const std::string& input,
                  std::map<std::string, std::optional<std::string>> env = {}) const {
        return run_broker(options(mode, input, std::move(env)));
    }
    // The emplace calls below add a default only where the caller's map has no entry, so a case
    // that sets LOCALAPPDATA or SystemRoot keeps its own value.
    RunOptions options(const std::string& mode, const std::string& input,
                       std::map<std::string, std::optional<std::string>> env = {}) const {
        RunOptions o;
        o.args = {mode};
        o.input = input;
        // Points LOCALAPPDATA at the path that cannot be made, so passing requests stop at their
        // first grant.
        env.emplace("LOCALAPPDATA", no_ledger());
        // Removes the host's system-folder variables, so no folder from the machine running the
        // test can let an executable outside the read roots pass.
        env.emplace("SystemRoot", std::nullopt);
        env.emplace("ProgramFiles", std::nullopt);
        env.emplace("ProgramFiles(x86)", std::nullopt);
        o.env = std::move(env);
        return o;
    }
};

// Mode flags passed as the broker's only argument: the tool-server mode and the single-command
// mode.
const std::string STDIO = "--stdio-broker-v2";
const std::string EXEC = "--exec-sandbox-v1";
// A 4-byte big-endian length of 2 followed by "{}": a secret frame that holds no secrets.
const std::string EMPTY_FRAME = frame("{}");

// Each run exits with 1; one whose case names a code prints exactly that error
// line, one whose case names none gets past the front checks.
template <class Case, class CodeOf>
void expect_front_outcomes(const std::vector<Case>& cases, const std::vector<RunResult>& results,
                           CodeOf code_of) {
    // run_many returns results in the order of the cases, so results[i] belongs to cases[i].
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RunResult& r = results[i];
        SCOPED_TRACE(cases[i].name);
        // Every run exits with 1. A refused case fails at the front, and a passing case fails
        // later, at the grant that the fixture's ledger path blocks.
        EXPECT_EQ(r.exit_code, 1);
        // code_of gives nullptr for a case that should pass the front checks, or the exact code
        // the case should print.
        if (const char* code = code_of(cases[i]); code != nullptr) {
            EXPECT_EQ(r.err, error_line(code));
        } else {
            // A passing case is checked only for the absence of front codes, whatever later error
            // it prints.
            EXPECT_FALSE(is_front_code(r.err)) << r.err;
        }
    }
}

// ---- command line --------------------------------------------------------------------

TEST(BrokerFrontCommandLine, BadCommandLinesExit64WithoutOutputOrReadingInput) {
    // The argument must be exactly one known flag. Each case breaks that rule in one way: no
    // argument, the flag twice, an extra argument, upper case, an unknown version, an unknown
    // mode, a trailing space, an empty argument, or a stray byte.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--stdio-broker-v2", "--stdio-broker-v2"},
        {"--exec-sandbox-v1", "x"},
        {"--STDIO-BROKER-V2"},
        {"--stdio-broker-v3"},
        {"--recover-v2"},
        {"--recover-v1 "},
        {""},
        {"--exec-sandbox-v1\xff"},
    };
    for (const auto& args : cases) {
        RunOptions o;
        o.args = args;
        // With keep_stdin_copy the harness keeps a read end of the pipe, so it can recover any
        // input the broker left unread.
        o.input = "{\"protocol\":1}\n";
        o.keep_stdin_copy = true;
        const RunResult r = run_broker(o);
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.exit_code, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // The whole input is still in the pipe, so the broker refused the command line before
        // reading a single byte.
        EXPECT_EQ(r.left_in_stdin, o.input);
    }
}

// The spawn closes descriptor 0, and the broker treats the missing stream as empty input, which
// gives REQUEST_MISSING.
TEST(BrokerFrontCommandLine, MissingStandardInputReadsAsItsEnd) {
    RunOptions o;
    o.args = {"--stdio-broker-v2"};
    o.no_stdin = true;
    RunResult r = run_broker(o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line("REQUEST_MISSING"));
    // and without standard error the error line is dropped, the exit code stays
    o.no_stderr = true;
    r = run_broker(o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
}

// Recovery gets an empty ledger folder of its own. The test checks only that the waiting input is
// left whole and nothing is printed; the exit code is not checked.
TEST(BrokerFrontCommandLine, RecoverReadsNoInput) {
    TempDir lad;
    RunOptions o;
    o.args = {"--recover-v1"};
    o.input = "waiting bytes\n";
    o.keep_stdin_copy = true;
    o.env = {{"LOCALAPPDATA", lad.str()}};
    const RunResult r = run_broker(o);
    EXPECT_EQ(r.left_in_stdin, o.input);
    EXPECT_EQ(r.out, "");
}

// ---- request line ------------------------------------------------------------------------

TEST(BrokerFrontRequestLine, ReadingOutcomes) {
    // The allow-list entry makes a request that is read correctly end with INVALID_REQUEST. That
    // code therefore shows the line was accepted as a request, while every reading fault shows as
    // a different code.
    Fixture f;
    Launch refused = f.launch();
    refused.network = {"example.invalid"};  // read fine, refused by the checks
    const std::string req = refused.json();
    struct Case {
        const char* name;
        std::string input;
        const char* code;
    };
    // "request at end of input" has no line feed: the line is read, then the frame header is
    // missing. "carriage return kept once": only one CR before the line feed is dropped, and the
    // other is JSON white space, so the line is read. Two hundred nested arrays are refused, and
    // so is a null, which is not a record.
    const std::vector<Case> cases = {
        {"empty input", "", "REQUEST_MISSING"},
        {"line feed only", "\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"carriage return and line feed", "\r\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"request at end of input", req, "SECRET_FRAME_HEADER"},
        {"text after the value", req + " x\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"second value", req + req + "\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"NUL byte after the value", req + std::string("\0junk", 5) + "\n" + EMPTY_FRAME,
         "REQUEST_INVALID_JSON"},
        {"carriage return kept once", req + "\r\r\n" + EMPTY_FRAME, "INVALID_REQUEST"},
        {"white space around", " \t" + req + " \r\n" + EMPTY_FRAME, "INVALID_REQUEST"},
        {"not UTF-8", "{\"protocol\":\"\xff\"}\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"byte-order mark", "\xEF\xBB\xBF" + req + "\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
        {"deeply nested", std::string(200, '[') + std::string(200, ']') + "\n" + EMPTY_FRAME,
         "REQUEST_INVALID_JSON"},
        {"json null", "null\n" + EMPTY_FRAME, "REQUEST_INVALID_JSON"},
    };
    std::vector<RunOptions> runs;
    // All cases run in the tool-server mode with the fixture's blocked ledger path.
    for (const Case& c : cases) runs.push_back(f.options(STDIO, c.input));
    const std::vector<RunResult> results = run_many(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, error_line(c.code));
        // No error case prints anything to standard output.
        EXPECT_EQ(r.out, "");
    }
}

// Pads a request object with white space inside its braces to exactly n bytes.
std::string padded(const std::string& json, std::size_t n) {
    // Inserts spaces right after the opening brace, which JSON ignores. For example, a 300-byte
    // request padded to 1,048,576 bytes gets 1,048,276 spaces. n must not be less than
    // json.size().
    std::string s = json;
    s.insert(1, n - json.size(), ' ');
    return s;
}

// The line limit is 1,048,576 bytes, counted with any carriage return and without the line feed.
TEST(BrokerFrontRequestLine, SizeLimitIsTestedBeforeEveryAppend) {
    Fixture f;
    Launch refused = f.launch();
    refused.network = {"x"};
    const std::string req = refused.json();

    // exactly 1,048,576 bytes and a line feed: read
    RunResult r = f.run(STDIO, padded(req, 1'048'576) + "\n" + EMPTY_FRAME);
    // A line of exactly the limit is read, so it reaches the checks and is refused there for its
    // allow-list entry.
    EXPECT_EQ(r.err, error_line("INVALID_REQUEST"));

    // a carriage return is a byte of the line for the limit
    r = f.run(STDIO, padded(req, 1'048'576) + "\r\n" + EMPTY_FRAME);
    // The same line with a CR before the line feed is 1,048,577 bytes. The CR counts toward the
    // limit before it is stripped, so the line is too large.
    EXPECT_EQ(r.err, error_line("REQUEST_TOO_LARGE"));

    // one byte more fails before any line feed arrives (input stays open)
    RunOptions o;
    o.args = {STDIO};
    o.input = std::string(1'048'577, ' ');
    o.close_stdin = false;
    o.timeout = std::chrono::seconds(10);
    r = run_broker(o);
    // The broker ended by itself: it refused the line on the byte past the limit.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_line("REQUEST_TOO_LARGE"));
}

TEST(BrokerFrontRequestLine, RecordRules) {
    Fixture f;
    // Every case is refused by the checks (an allow-list entry, or the wrong
    // kind for the mode) when it is read as a request at all.
    const std::string roots = "[\"" + f.work() + "\"]";
    const std::string exe = "\"" + f.tool() + "\"";
    const std::string launch_tail = ",\"environment\":{},\"allowedReadRoots\":" + roots +
                                    ",\"networkAllowlist\":[\"x\"],\"credentialEnvironmentNames\":[]}";
    // The same tail with an empty allow-list, for the one case that must pass as a launch request.
    const std::string launch_tail_open = ",\"environment\":{},\"allowedReadRoots\":" + roots +
                                         ",\"networkAllowlist\":[],\"credentialEnvironmentNames\":[]}";
    const std::string launch_head =
        "{\"protocol\":\"orvik-mcp-broker/2\",\"serverId\":\"s\",\"executable\":" + exe + ",\"arguments\":[]";
    // Every exec key except the four limits, so each case can supply its own numbers.
    const std::string exec_body =
        "\"protocol\":\"orvik-exec-sandbox/1\",\"executable\":" + exe +
        ",\"arguments\":[],\"workingDirectory\":\"" + f.work() + "\",\"allowedReadRoots\":" + roots +
        ",\"allowedWriteRoots\":[],\"environment\":{},\"credentialEnvironmentNames\":[]";
    auto exec_with = [&](const std::string& limits) { return "{" + exec_body + "," + limits + "}"; };
    // Limits that are all nonzero, so they cannot be the reason a request is refused.
    const std::string good_limits =
        "\"wallClockTimeoutMs\":1000,\"maxMemoryBytes\":1000000,\"maxProcesses\":4,\"maxOutputBytes\":100";

    struct Case {
        const char* name;
        std::string mode;
        std::string line;
        const char* code;
    };
    // Unknown members are ignored at any depth, key case included, and a null working directory
    // counts as absent. Wrong types, repeated keys and missing keys are JSON faults. A record is
    // also accepted as an array of exactly its fields in order: nine for a launch request, with
    // null for the working directory. Limits must be plain non-negative integers: no fraction,
    // exponent or value over 64 bits, and maxProcesses at most 4,294,967,295.
    const std::vector<Case> cases = {
        {"extra member of any value", STDIO,
         launch_head + ",\"extra\":{\"deep\":[1,2,{\"x\":null}]}" + launch_tail, "INVALID_REQUEST"},
        {"working directory null", STDIO, launch_head + ",\"workingDirectory\":null" + launch_tail,
         "INVALID_REQUEST"},
        {"working directory a number", STDIO, launch_head + ",\"workingDirectory\":5" + launch_tail,
         "REQUEST_INVALID_JSON"},
        {"repeated key", STDIO, launch_head + ",\"serverId\":\"t\"" + launch_tail, "REQUEST_INVALID_JSON"},
        {"missing key", STDIO, "{\"protocol\":\"orvik-mcp-broker/2\",\"serverId\":\"s\"}",
         "REQUEST_INVALID_JSON"},
        {"key in other case", STDIO, launch_head + ",\"WorkingDirectory\":5" + launch_tail,
         "INVALID_REQUEST"},
        {"array of 9", STDIO,
         "[\"orvik-mcp-broker/2\",\"s\"," + exe + ",[],null,{}," + roots + ",[\"x\"],[]]", "INVALID_REQUEST"},
        {"array of 9 without the null", STDIO,
         "[\"orvik-mcp-broker/2\",\"s\"," + exe + ",[],{}," + roots + ",[\"x\"],[]]", "REQUEST_INVALID_JSON"},
        {"array of 10", STDIO,
         "[\"orvik-mcp-broker/2\",\"s\"," + exe + ",[],null,{}," + roots + ",[\"x\"],[],1]",
         "REQUEST_INVALID_JSON"},
        {"argument not a string", STDIO,
         "{\"protocol\":\"orvik-mcp-broker/2\",\"serverId\":\"s\",\"executable\":" + exe +
             ",\"arguments\":[1]" + launch_tail,
         "REQUEST_INVALID_JSON"},
        {"environment value not a string", STDIO,
         launch_head + ",\"environment\":{\"A\":1},\"allowedReadRoots\":" + roots +
             ",\"networkAllowlist\":[],\"credentialEnvironmentNames\":[]}",
         "REQUEST_INVALID_JSON"},
        {"exec request in the tool-server mode", STDIO, exec_with(good_limits), "INVALID_REQUEST"},
        {"exec as array of 12", EXEC,
         "[\"orvik-exec-sandbox/1\"," + exe + ",[],\"" + f.work() + "\"," + roots + ",[],{},[],0,1,1,1]",
         "INVALID_REQUEST"},
        {"maxProcesses above 32 bits", EXEC,
         exec_with("\"wallClockTimeoutMs\":1,\"maxMemoryBytes\":1,\"maxProcesses\":4294967296,"
                   "\"maxOutputBytes\":1"),
         "REQUEST_INVALID_JSON"},
        {"maxProcesses at 32 bits", EXEC,
         exec_with("\"wallClockTimeoutMs\":0,\"maxMemoryBytes\":1,\"maxProcesses\":4294967295,"
                   "\"maxOutputBytes\":1"),
         "INVALID_REQUEST"},
        {"negative time-out", EXEC,
         exec_with("\"wallClockTimeoutMs\":-1,\"maxMemoryBytes\":1,\"maxProcesses\":1,\"maxOutputBytes\":1"),
         "REQUEST_INVALID_JSON"},
        {"fraction", EXEC,
         exec_with("\"wallClockTimeoutMs\":1,\"maxMemoryBytes\":1.0,\"maxProcesses\":1,\"maxOutputBytes\":1"),
         "REQUEST_INVALID_JSON"},
        {"exponent", EXEC,
         exec_with("\"wallClockTimeoutMs\":1e3,\"maxMemoryBytes\":1,\"maxProcesses\":1,\"maxOutputBytes\":1"),
         "REQUEST_INVALID_JSON"},
        {"above 64 bits", EXEC,
         exec_with("\"wallClockTimeoutMs\":18446744073709551616,\"maxMemoryBytes\":1,\"maxProcesses\":1,"
                   "\"maxOutputBytes\":1"),
         "REQUEST_INVALID_JSON"},
        {"keys of both records is a launch request", EXEC,
         launch_head + ",\"workingDirectory\":\"" + f.work() + "\",\"allowedWriteRoots\":[]," + good_limits +
             launch_tail_open,
         "INVALID_REQUEST"},
        {"keys of both records passes as a launch request", STDIO,
         launch_head + ",\"workingDirectory\":\"" + f.work() + "\",\"allowedWriteRoots\":[]," + good_limits +
             launch_tail_open,
         nullptr},
        {"repeated launch-only key still an exec request", EXEC,
         "{" + exec_body + "," + good_limits + ",\"serverId\":\"a\",\"serverId\":\"b\",\"protocol2\":0}",
         nullptr},
    };
    std::vector<RunOptions> runs;
    // Each line ends with a line feed and an empty frame, so only the record itself can decide the
    // outcome.
    for (const Case& c : cases) runs.push_back(f.options(c.mode, c.line + "\n" + EMPTY_FRAME));
    const std::vector<RunResult> results = run_many(runs);
    // The last two cases pass. A record with launch keys and every exec key passes as a launch
    // request in the tool-server mode. In the exec case, the repeated serverId is only an unknown
    // member and is ignored.
    expect_front_outcomes(cases, results, [](const Case& c) { return c.code; });
}

TEST(BrokerFrontRequestLine, EnvironmentKeepsTheLaterOfTwoEqualNames) {
    Fixture f;
    const Launch base = f.launch();
    const std::string json = base.json();
    // Swaps the empty environment object in the serialized request for raw text. This relies on
    // json() writing exactly "\"environment\":{}" for an empty environment.
    auto with_env = [&](const std::string& env) {
        std::string s = json;
        const std::string key = "\"environment\":{}";
        s.replace(s.find(key), key.size(), "\"environment\":" + env);
        return s;
    };
    // the secret-looking value is refused only when it is the one kept
    RunResult r = f.run(STDIO, with_env("{\"A\":\"token=1\",\"A\":\"plain\"}") + "\n" + EMPTY_FRAME);
    EXPECT_FALSE(is_front_code(r.err)) << r.err;
    // Order reversed: "token=1" is kept and refused.
    r = f.run(STDIO, with_env("{\"A\":\"plain\",\"A\":\"token=1\"}") + "\n" + EMPTY_FRAME);
    EXPECT_EQ(r.err, error_line("INVALID_REQUEST"));
}

// ---- secret frame ----------------------------------------------------------------------------

TEST(BrokerFrontSecretFrame, FrameOutcomes) {
    Fixture f;
    // The launch request lists the given names as credentials and has no allow-list entry, so a
    // frame that is read and accepted lets the run past the front checks.
    const auto request_for = [&](std::vector<std::string> names) {
        Launch l = f.launch();
        l.credentials = std::move(names);
        return l.json() + "\n";
    };
    auto secrets = [](std::vector<std::pair<std::string, std::string>> s) {
        return frame(secrets_payload(s));
    };
    // Names of 128 and 129 capitals, one on each side of the name length limit.
    const std::string caps128(128, 'A'), caps129(129, 'A');
    struct Case {
        const char* name;
        std::vector<std::string> names;  // credentialEnvironmentNames of the request
        std::string frame;
        const char* code;  // nullptr: read and accepted
    };
    // A payload of exactly 65,536 bytes, the largest the frame accepts; "length 65537" is one
    // more.
    std::string big = "{" + std::string(65'534, ' ') + "}";
    std::vector<std::pair<std::string, std::string>> sixty_five;
    // Sixty-four distinct names S0 to S63, each with the value "v".
    for (int i = 0; i < 64; ++i) sixty_five.emplace_back("S" + std::to_string(i), "v");
    std::string dup65 = secrets_payload(sixty_five);
    // Adds a second "S0" member at the front of the object. The frame now has 65 members but 64
    // distinct names, and the later "v" is kept for S0.
    dup65.insert(1, "\"S0\":\"w\",");
    // Added after dup65 is built, so only the "65 names" case gets 65 distinct names.
    sixty_five.emplace_back("S64", "v");
    std::vector<std::string> names64;
    for (int i = 0; i < 64; ++i) names64.push_back("S" + std::to_string(i));

    const std::vector<Case> cases = {
        {"empty object", {}, frame("{}"), nullptr},
        {"white space around", {}, frame(" \t\r\n{ } \n"), nullptr},
        {"largest payload", {}, frame(big), nullptr},
        {"length 0", {}, header(0), "SECRET_FRAME_SIZE"},
        {"length 1", {}, header(1) + "{", "SECRET_FRAME_SIZE"},
        {"length 65537", {}, header(65'537), "SECRET_FRAME_SIZE"},
        {"length above 2^31", {}, header(0xFFFFFFFFu), "SECRET_FRAME_SIZE"},
        {"three header bytes", {}, std::string(3, '\0'), "SECRET_FRAME_HEADER"},
        {"no frame", {}, "", "SECRET_FRAME_HEADER"},
        {"announced more than follows", {}, header(10) + "{}", "SECRET_FRAME_TRUNCATED"},
        {"object then text", {}, frame("{} x"), "SECRET_FRAME_INVALID"},
        {"array", {}, frame("[]"), "SECRET_FRAME_INVALID"},
        {"number value", {"A"}, frame("{\"A\":1}"), "SECRET_FRAME_INVALID"},
        {"null value", {"A"}, frame("{\"A\":null}"), "SECRET_FRAME_INVALID"},
        {"trailing comma", {"A"}, frame("{\"A\":\"x\",}"), "SECRET_FRAME_INVALID"},
        {"raw control character", {"A"}, frame("{\"A\":\"a\tb\"}"), "SECRET_FRAME_INVALID"},
        {"invalid UTF-8", {"A"}, frame("{\"A\":\"\xff\"}"), "SECRET_FRAME_INVALID"},
        {"unpaired surrogate", {"A"}, frame("{\"A\":\"\\ud800\"}"), "SECRET_FRAME_INVALID"},
        {"escapes decoded", {"AB"}, frame("{\"\\u0041B\":\"\\ud83d\\ude00\\n\\\"\"}"), nullptr},
        {"underscore capital digit", {"_A1"}, secrets({{"_A1", "v"}}), nullptr},
        {"single capital", {"A"}, secrets({{"A", "v"}}), nullptr},
        {"lower-case letter", {"Ab"}, secrets({{"Ab", "v"}}), "SECRET_POLICY_REJECTED"},
        {"leading digit", {"1A"}, secrets({{"1A", "v"}}), "SECRET_POLICY_REJECTED"},
        {"hyphen", {"A-B"}, secrets({{"A-B", "v"}}), "SECRET_POLICY_REJECTED"},
        {"non-ASCII", {"Ä"}, secrets({{"Ä", "v"}}), "SECRET_POLICY_REJECTED"},
        {"empty name", {""}, secrets({{"", "v"}}), "SECRET_POLICY_REJECTED"},
        {"name of 128", {caps128}, secrets({{caps128, "v"}}), nullptr},
        {"name of 129", {caps129}, secrets({{caps129, "v"}}), "SECRET_POLICY_REJECTED"},
        {"value of 8192", {"A"}, secrets({{"A", std::string(8192, 'x')}}), nullptr},
        {"value of 8193", {"A"}, secrets({{"A", std::string(8193, 'x')}}), "SECRET_POLICY_REJECTED"},
        {"empty value", {"A"}, secrets({{"A", ""}}), "SECRET_POLICY_REJECTED"},
        {"NUL in a value", {"A"}, frame("{\"A\":\"x\\u0000PATH=/evil\"}"), "SECRET_POLICY_REJECTED"},
        {"later value kept", {"A"}, frame("{\"A\":\"\",\"A\":\"x\"}"), nullptr},
        {"later empty value kept", {"A"}, frame("{\"A\":\"x\",\"A\":\"\"}"), "SECRET_POLICY_REJECTED"},
        {"65 members, two share a name", names64, frame(dup65), nullptr},
        {"65 names", {}, secrets(sixty_five), "SECRET_POLICY_REJECTED"},
    };
    std::vector<RunOptions> runs;
    // The launch request line followed directly by the case's frame bytes.
    for (const Case& c : cases) runs.push_back(f.options(STDIO, request_for(c.names) + c.frame));
    const std::vector<RunResult> results = run_many(runs);
    expect_front_outcomes(cases, results, [](const Case& c) { return c.code; });
}

// Lengths 0 and 1 are below the minimum and 65,537 is above the maximum, so each must be refused
// from the header alone.
TEST(BrokerFrontSecretFrame, BadLengthReadsNoPayload) {
    // The input stays open and nothing follows the header: a broker that
    // waited for a payload would hang.
    Fixture f;
    for (std::uint32_t n : {0u, 1u, 65'537u}) {
        RunOptions o;
        o.args = {STDIO};
        o.input = f.launch().json() + "\n" + header(n);
        o.close_stdin = false;
        o.timeout = std::chrono::seconds(10);
        // The fixture's default LOCALAPPDATA is set here by hand, since these options are not
        // built through the fixture.
        o.env = {{"LOCALAPPDATA", f.no_ledger()}};
        const RunResult r = run_broker(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, error_line("SECRET_FRAME_SIZE"));
    }
}

TEST(BrokerFrontSecretFrame, FrameIsReadWhateverTheRequestKind) {
    Fixture f;
    // an exec request in the tool-server mode with a broken frame: the frame's code
    RunResult r = f.run(STDIO, f.exec().json() + "\n" + header(1));
    EXPECT_EQ(r.err, error_line("SECRET_FRAME_SIZE"));
    // With a valid frame, the wrong kind for the mode is what gets refused.
    r = f.run(EXEC, f.launch().json() + "\n" + EMPTY_FRAME);
    EXPECT_EQ(r.err, error_line("INVALID_REQUEST"));
}

// ---- request checks ----------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    // Edits both the launch request and the environment overrides passed to the broker; passes
    // says whether the front checks must let it through.
    std::function<void(Launch&, std::map<std::string, std::optional<std::string>>&)> change;
    bool passes;
};

TEST(BrokerFrontChecks, ToolServerRequest) {
    Fixture f;
    const std::string w = f.work();
    std::vector<std::string> args128(128, "a"), args129(129, "a");
    std::vector<std::pair<std::string, std::string>> env64, env65;
    // i = 0..63 fills env64 with V0 to V63, and i = 64 puts V64 into env65. env65 then gets all of
    // env64 as well, giving 65 distinct names.
    for (int i = 0; i < 65; ++i) (i < 64 ? env64 : env65).emplace_back("V" + std::to_string(i), "x");
    env65.insert(env65.end(), env64.begin(), env64.end());
    using Env = std::map<std::string, std::optional<std::string>>;
    // Limits: 128 arguments of up to 16,384 bytes each, and 64 variables with values of up to
    // 32,768 bytes. A server id of only white space, no-break space included, is refused, while
    // one with content and spaces around it passes. Names with "=", empty names and names
    // containing TOKEN, PASSWORD or Api-Key are refused, and so are values carrying a bearer
    // token, a credential marker, or "token" or "api-key" followed by ":" or "=".
    const std::vector<CheckCase> cases = {
        {"valid", [](Launch&, Env&) {}, true},
        {"protocol", [](Launch& l, Env&) { l.protocol = "orvik-mcp-broker/3"; }, false},
        {"blank server id", [](Launch& l, Env&) { l.server_id = " \t\r\n\u00a0"; }, false},
        {"empty server id", [](Launch& l, Env&) { l.server_id = ""; }, false},
        {"server id with spaces around", [](Launch& l, Env&) { l.server_id = "  a \n"; }, true},
        {"empty executable", [](Launch& l, Env&) { l.executable = ""; }, false},
        {"128 arguments", [&](Launch& l, Env&) { l.arguments = args128; }, true},
        {"129 arguments", [&](Launch& l, Env&) { l.arguments = args129; }, false},
        {"argument of 16384", [](Launch& l, Env&) { l.arguments = {std::string(16384, 'a')}; }, true},
        {"argument of 16385", [](Launch& l, Env&) { l.arguments = {std::string(16385, 'a')}; }, false},
        {"64 variables", [&](Launch& l, Env&) { l.environment = env64; }, true},
        {"65 variables", [&](Launch& l, Env&) { l.environment = env65; }, false},
        {"value of 32768",
         [](Launch& l, Env&) {
             l.environment = {{"V", std::string(32768, 'v')}};
         },
         true},
        {"value of 32769",
         [](Launch& l, Env&) {
             l.environment = {{"V", std::string(32769, 'v')}};
         },
         false},
        {"name with =",
         [](Launch& l, Env&) {
             l.environment = {{"A=B", "x"}};
         },
         false},
        {"empty name",
         [](Launch& l, Env&) {
             l.environment = {{"", "x"}};
         },
         false},
        {"TOKENIZER_MODEL",
         [](Launch& l, Env&) {
             l.environment = {{"TOKENIZER_MODEL", "x"}};
         },
         false},
        {"DB_PASSWORD_FILE",
         [](Launch& l, Env&) {
             l.environment = {{"DB_PASSWORD_FILE", "x"}};
         },
         false},
        {"Api-Key name",
         [](Launch& l, Env&) {
             l.environment = {{"my_Api-Key", "x"}};
         },
         false},
        {"harmless name",
         [](Launch& l, Env&) {
             l.environment = {{"NODE_OPTIONS", "--max-old-space-size=1"}};
         },
         true},
        {"bearer value",
         [](Launch& l, Env&) {
             l.environment = {{"A", "x BeArEr abc"}};
         },
         false},
        {"credential marker",
         [](Launch& l, Env&) {
             l.environment = {{"A", "${CREDENTIAL:github}"}};
         },
         false},
        {"token, spaces, colon",
         [](Launch& l, Env&) {
             l.environment = {{"A", "my token   : x"}};
         },
         false},
        {"token, no-break space, =",
         [](Launch& l, Env&) {
             l.environment = {{"A", "token\u00a0\u3000=x"}};
         },
         false},
        {"api-key=",
         [](Launch& l, Env&) {
             l.environment = {{"A", "API-KEY=x"}};
         },
         false},
        {"second occurrence counts",
         [](Launch& l, Env&) {
             // The first "secret" is part of a longer word and is passed over; the second,
             // followed by "=", is refused.
             l.environment = {{"A", "secretive secret=1"}};
         },
         false},
        {"ends in bearer",
         [](Launch& l, Env&) {
             // "bearer" with nothing after it passes, and so do "passwords=3" and "passwd=x"
             // below: only the exact words followed by a value count.
             l.environment = {{"A", "auth bearer"}};
         },
         true},
        {"passwords=3",
         [](Launch& l, Env&) {
             l.environment = {{"A", "passwords=3"}};
         },
         true},
        {"passwd=x",
         [](Launch& l, Env&) {
             l.environment = {{"A", "passwd=x"}};
         },
         true},
        {"NUL in a value",
         [](Launch& l, Env&) {
             l.environment = {{"A", std::string("x\0LD_PRELOAD=/x.so", 18)}};
         },
         false},
        {"NUL in a name",
         [](Launch& l, Env&) {
             l.environment = {{std::string("A\0B", 3), "x"}};
         },
         false},
        {"NUL in an argument", [](Launch& l, Env&) { l.arguments = {std::string("a\0b", 3)}; }, false},
        {"NUL in the executable", [&](Launch& l, Env&) { l.executable = f.tool() + std::string("\0x", 2); },
         false},
        {"NUL in a read root", [&](Launch& l, Env&) { l.read_roots = {w + std::string("\0", 1)}; }, false},
        {"no read root", [](Launch& l, Env&) { l.read_roots.clear(); }, false},
        {"network allow-list", [](Launch& l, Env&) { l.network = {"localhost"}; }, false},
        {"65 credential names", [](Launch& l, Env&) { l.credentials.assign(65, "A"); }, false},
        {"relative executable", [](Launch& l, Env&) { l.executable = "tool"; }, false},
        {"executable with ..", [&](Launch& l, Env&) { l.executable = w + "/bin/../bin/tool"; }, false},
        {"executable with . and //", [&](Launch& l, Env&) { l.executable = w + "/./bin//tool"; }, true},
        {"executable is a folder", [&](Launch& l, Env&) { l.executable = w + "/bin"; }, false},
        {"missing executable", [&](Launch& l, Env&) { l.executable = w + "/bin/none"; }, false},
        {"executable is a link", [&](Launch& l, Env&) { l.executable = w + "/toollink"; }, false},
        {"executable below a link",
         [&](Launch& l, Env&) {
             l.executable = f.dir / "link/tool";
             l.read_roots.push_back(f.dir / "real");
         },
         false},
        {"read root is a link",
         [&](Launch& l, Env&) {
             l.read_roots = {f.dir / "link", w};
         },
         false},
        {"read root below a link",
         [&](Launch& l, Env&) {
             l.read_roots = {w, w + "/sublink/."};
         },
         false},
        {"relative read root",
         [&](Launch& l, Env&) {
             l.read_roots = {w, "work"};
         },
         false},
        {"missing read root",
         [&](Launch& l, Env&) {
             l.read_roots = {w, w + "/none"};
         },
         false},
        {"read root is a file",
         [&](Launch& l, Env&) {
             l.read_roots = {w, f.tool()};
         },
         false},
        {"working directory a link", [&](Launch& l, Env&) { l.working_directory = w + "/sublink"; }, false},
        {"working directory inside", [&](Launch& l, Env&) { l.working_directory = w + "/sub"; }, true},
        {"working directory outside", [&](Launch& l, Env&) { l.working_directory = f.dir / "outside"; },
         false},
        {"empty working directory", [&](Launch& l, Env&) { l.working_directory = ""; }, false},
        {"working directory in the second root",
         [&](Launch& l, Env&) {
             // The working directory may lie in any read root, not only the first.
             l.read_roots = {f.dir / "a", w};
             l.working_directory = w + "/sub";
         },
         true},
        {"executable outside the roots", [&](Launch& l, Env&) { l.executable = f.dir / "outside/tool"; },
         false},
        {"executable under SystemRoot",
         [&](Launch& l, Env& e) {
             l.executable = f.dir / "sys/bin/tool";
             e["SystemRoot"] = f.dir / "sys";
         },
         true},
        {"executable under ProgramFiles(x86)",
         [&](Launch& l, Env& e) {
             l.executable = f.dir / "sys/bin/tool";
             // A SystemRoot that does not exist does not refuse the request; the ProgramFiles(x86)
             // folder still lets the tool pass.
             e["SystemRoot"] = f.dir / "none";
             e["ProgramFiles(x86)"] = f.dir / "sys/bin";
         },
         true},
        {"system root that is a link",
         [&](Launch& l, Env& e) {
             l.executable = f.dir / "real/tool";
             // A system folder given through a link does not count, so the tool below it is
             // outside every allowed folder.
             e["ProgramFiles"] = f.dir / "link";
         },
         false},
        {"root a and executable in ab",
         [&](Launch& l, Env&) {
             // Runs while the cases are built, before any broker starts. The file is empty but
             // executable.
             write_file(f.dir / "ab/tool", "", 0755);
             // Root "a" must not hold "ab/tool": containment is tested by whole path components,
             // not by string prefix.
             l.read_roots = {f.dir / "a"};
             l.executable = f.dir / "ab/tool";
         },
         false},
    };
    std::vector<RunOptions> runs;
    // Each case edits a fresh copy of the valid request and its own environment map.
    for (const CheckCase& c : cases) {
        Launch l = f.launch();
        Env env;
        c.change(l, env);
        runs.push_back(f.options(STDIO, l.json() + "\n" + EMPTY_FRAME, env));
    }
    const std::vector<RunResult> results = run_many(runs);
    expect_front_outcomes(cases, results,
                          [](const CheckCase& c) { return c.passes ? nullptr : "INVALID_REQUEST"; });
}

TEST(BrokerFrontChecks, CredentialNamesMatchTheFrame) {
    Fixture f;
    struct Case {
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> secrets;
        bool passes;
    };
    // Names are case-sensitive. The outcomes show each listed name must be in the frame and the
    // frame must hold as many entries as the list has names: two A with A and B passes, two A with
    // only A fails, and an extra secret or a missing one is refused.
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{"A"}, {{"A", "1"}}, true},
        {{"a"}, {{"A", "1"}}, false},
        {{"A", "A"}, {{"A", "1"}, {"B", "2"}}, true},
        {{"A", "A"}, {{"A", "1"}}, false},
        {{}, {{"A", "1"}}, false},
        {{"A"}, {}, false},
    };
    // Runs one at a time; each run gets its own frame built from the case's secrets.
    for (const Case& c : cases) {
        Launch l = f.launch();
        l.credentials = c.names;
        const RunResult r = f.run(STDIO, l.json() + "\n" + frame(secrets_payload(c.secrets)));
        if (c.passes)
            EXPECT_FALSE(is_front_code(r.err)) << r.err;
        else
            EXPECT_EQ(r.err, error_line("INVALID_REQUEST"));
    }
}

TEST(BrokerFrontChecks, SingleCommandRequest) {
    Fixture f;
    const std::string w = f.work();
    struct Case {
        const char* name;
        std::function<void(Exec&)> change;
        bool passes;
    };
    // Zero for any limit is refused. Secret-looking names pass in this mode, but secret-looking
    // values are still refused. A write root must be an existing folder, not a link, inside a read
    // root by whole components. At most 64 are allowed, and repeats count toward the limit.
    const std::vector<Case> cases = {
        {"valid", [](Exec&) {}, true},
        {"protocol", [](Exec& e) { e.protocol = "orvik-mcp-broker/2"; }, false},
        {"no time-out", [](Exec& e) { e.timeout_ms = 0; }, false},
        {"no memory", [](Exec& e) { e.memory = 0; }, false},
        {"no processes", [](Exec& e) { e.processes = 0; }, false},
        {"no output", [](Exec& e) { e.output = 0; }, false},
        {"empty working directory", [](Exec& e) { e.working_directory = ""; }, false},
        {"no read root", [](Exec& e) { e.read_roots.clear(); }, false},
        {"secret-looking names pass",
         [](Exec& e) {
             e.environment = {{"TOKENIZER_MODEL", "x"}, {"DB_PASSWORD_FILE", "y"}};
         },
         true},
        {"secret-looking value",
         [](Exec& e) {
             e.environment = {{"A", "Bearer x"}};
         },
         false},
        {"name with =",
         [](Exec& e) {
             e.environment = {{"A=", "x"}};
         },
         false},
        {"write root equal to a read root", [&](Exec& e) { e.write_roots = {w}; }, true},
        {"write root inside a read root", [&](Exec& e) { e.write_roots = {w + "/sub"}; }, true},
        {"write root ab with read root a",
         [&](Exec& e) {
             // The tool comes from the SystemRoot folder every case sets, so that root "a" can be
             // used without holding the executable.
             e.read_roots = {f.dir / "a"};
             e.working_directory = f.dir / "a";
             e.executable = f.dir / "sys/bin/tool";
             e.write_roots = {f.dir / "ab"};
         },
         false},
        {"write root outside", [&](Exec& e) { e.write_roots = {f.dir / "outside"}; }, false},
        {"write root missing", [&](Exec& e) { e.write_roots = {w + "/none"}; }, false},
        {"write root a link", [&](Exec& e) { e.write_roots = {w + "/sublink"}; }, false},
        {"65 write roots", [&](Exec& e) { e.write_roots.assign(65, w); }, false},
        {"64 write roots", [&](Exec& e) { e.write_roots.assign(64, w); }, true},
    };
    std::vector<RunOptions> runs;
    for (const Case& c : cases) {
        Exec e = f.exec();
        c.change(e);
        // SystemRoot points at sys, so an executable there passes without lying in a read root.
        runs.push_back(f.options(EXEC, e.json() + "\n" + EMPTY_FRAME, {{"SystemRoot", f.dir / "sys"}}));
    }
    const std::vector<RunResult> results = run_many(runs);
    expect_front_outcomes(cases, results,
                          [](const Case& c) { return c.passes ? nullptr : "INVALID_REQUEST"; });
}

// The broker's own state never becomes a root, nor a folder holding it or
// inside it: a grant there would let the child rewrite the ledger (and with it
// every later run and recovery) or reach other sandboxes' folders.
TEST(BrokerFrontChecks, RootsOnTheBrokersOwnStateAreRefused) {
    Fixture f;
    const std::string w = f.work();
    // Creates the broker's state layout below the read root, as LOCALAPPDATA is set in the cases:
    // an Orvik/mcp-broker/grants ledger folder.
    fs::create_directories(w + "/sub/made/Orvik/mcp-broker/grants");
    // A separate state folder with a profile store and a ledger file whose content must survive
    // every case.
    fs::create_directories(f.dir / "state/AppContainerProfiles/Orvik-1-0");
    fs::create_directories(f.dir / "state/Orvik/mcp-broker/grants");
    write_file(f.dir / "state/Orvik/mcp-broker/grants/grants.json", "[]");
    struct Case {
        const char* name;
        std::string read_root;
        std::string write_root;  // empty: none
        std::map<std::string, std::optional<std::string>> env;
    };
    const std::string state = f.dir / "state";
    // A root is refused when it holds the state folder, even one not made yet, lies on the ledger
    // folder, lies on or inside the profile store, or holds the folder named by XDG_RUNTIME_DIR.
    // With an empty LOCALAPPDATA the state falls below the current folder, so that folder is
    // refused as a root.
    const std::vector<Case> cases = {
        {"read root holding a state folder not made yet", w, "", {{"LOCALAPPDATA", w + "/sub/later"}}},
        {"read root holding the state", w, "", {{"LOCALAPPDATA", w + "/sub/made"}}},
        {"read root on the ledger folder", state + "/Orvik/mcp-broker/grants", "", {{"LOCALAPPDATA", state}}},
        {"read root inside the profile store",
         state + "/AppContainerProfiles/Orvik-1-0",
         "",
         {{"LOCALAPPDATA", state}}},
        {"read root on the profile store", state + "/AppContainerProfiles", "", {{"LOCALAPPDATA", state}}},
        {"write root on the ledger folder",
         w,
         w + "/sub/made/Orvik/mcp-broker/grants",
         {{"LOCALAPPDATA", w + "/sub/made"}}},
        {"read root holding the ledger lock's folder", w, "", {{"XDG_RUNTIME_DIR", w + "/sub"}}},
        {"an empty LOCALAPPDATA puts the state below the current folder",
         fs::current_path().string(),
         "",
         {{"LOCALAPPDATA", ""}}},
    };
    std::vector<RunOptions> runs;
    for (const Case& c : cases) {
        Exec e = f.exec();
        e.read_roots = {c.read_root};
        e.working_directory = c.read_root;
        // The executable comes from the SystemRoot folder set below, so each read root can be any
        // folder under test.
        e.executable = f.dir / "sys/bin/tool";
        if (!c.write_root.empty()) e.write_roots = {c.write_root};
        // Cases that leave LOCALAPPDATA unset get the fixture's blocked path when the options are
        // built.
        auto env = c.env;
        env.emplace("SystemRoot", f.dir / "sys");
        runs.push_back(f.options(EXEC, e.json() + "\n" + EMPTY_FRAME, env));
    }
    const std::vector<RunResult> results = run_many(runs);
    expect_front_outcomes(cases, results, [](const Case&) { return "INVALID_REQUEST"; });
    // The ledger file is byte for byte as written, so no run rewrote it.
    EXPECT_EQ(read_text(state + "/Orvik/mcp-broker/grants/grants.json"), "[]");
    // The refused check did not create the state folder it was tested against.
    EXPECT_FALSE(fs::exists(w + "/sub/later"));
    // getxattr returns -1 when the folder carries no access ACL, so a negative result shows no
    // grant was written on the profile store.
    EXPECT_LT(::getxattr((state + "/AppContainerProfiles").c_str(), "system.posix_acl_access", nullptr, 0),
              0);
}

TEST(BrokerFrontChecks, RefusedRequestChangesNothing) {
    Fixture f;
    TempDir lad;
    Exec e = f.exec();
    // A write root outside every read root is refused by the checks.
    e.write_roots = {f.dir / "outside"};
    RunOptions o;
    o.args = {EXEC};
    o.input = e.json() + "\n" + EMPTY_FRAME;
    // A real, empty ledger folder, so any file the broker wrote before refusing would show.
    o.env = {{"LOCALAPPDATA", lad.str()}};
    const RunResult r = run_broker(o);
    EXPECT_EQ(r.err, error_line("INVALID_REQUEST"));
    EXPECT_TRUE(fs::is_empty(lad.path()));
    // Neither the read root nor the refused write root gained an access ACL or a default ACL.
    for (const std::string& root : {f.work(), f.dir / "outside"}) {
        EXPECT_LT(::getxattr(root.c_str(), "system.posix_acl_access", nullptr, 0), 0) << root;
        EXPECT_LT(::getxattr(root.c_str(), "system.posix_acl_default", nullptr, 0), 0) << root;
    }
}

}  // namespace
