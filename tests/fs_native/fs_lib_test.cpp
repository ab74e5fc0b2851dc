// What all exports share, through the built library: its exported symbols,
// reading options texts, writing and handing over results, the test export.
#include <fcntl.h>
#include <signal.h>

#include <set>
#include <sstream>

#include "fs_search_support.h"

namespace {

using fss::TempDir;

// Lists the library's defined dynamic symbols with nm and checks the set both ways: each name must
// be one of the ten, and all ten must be found, so an extra export and a missing one both fail.
TEST(LibExports, OnlyTheTenExportsAreVisible) {
    auto [status, out] =
        fss::run(std::string("nm -D --defined-only ") + fss::shell_quote(ORVIK_FS_NATIVE_PATH));
    ASSERT_EQ(status, 0);
    const std::set<std::string> ten = {
        "orvik_fs_search", "orvik_fs_discover",        "orvik_fs_glob",       "orvik_fs_prepare_batch",
        "orvik_fs_diff",   "orvik_fs_watch_start",     "orvik_fs_watch_poll", "orvik_fs_watch_stop",
        "orvik_fs_free",   "orvik_fs_test_panic_guard"};
    std::set<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The name is the last space-separated field; a line with no space gives npos + 1, which
        // wraps to 0, so the whole line is taken.
        const auto name = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(ten.count(name)) << "unexpected export " << name;
        found.insert(name);
    }
    EXPECT_EQ(found, ten);
}

// One options text with the return code it must give; matches is checked only when rc is 0, and
// query defaults to "hit".
struct OptionsCase {
    const char* options;
    int rc;
    std::size_t matches;  // for rc 0, with the query below
    const char* query = "hit";
};

// f.txt holds "hit one", "hit two", "HIT three".
TEST(LibOptions, ReadingRules) {
    TempDir d;
    d.write("f.txt", "hit one\nhit two\nHIT three\n");
    // The outer object adds a level, so deep_ok nests 127 levels and deep_bad 128; the cases
    // expect the first to be read and the second refused.
    std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deep_bad = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // Per these cases, a repeated key, a value of the wrong type and a tenth array element are
    // refused, while unknown keys are skipped however deeply they nest. The array form is
    // positional: "[true]" makes the query a regex, and "[false,false]" turns off case
    // sensitivity, so "HIT three" also matches and the count becomes 3. maxMatches takes 2^64 - 1
    // but refuses 2^64.
    const OptionsCase cases[] = {
        {nullptr, 0, 2},
        {"   ", 0, 2},
        {"\n\t ", 0, 2},
        {"{}", 0, 2},
        {"[]", 0, 2},
        {"\xff\xfe", 0, 2},  // not UTF-8: defaults
        {R"({"maxMatches":1,"maxMatches":2})", -1, 0},
        {R"({"other":[[{"a":[1,{"b":null}]}],{"c":"d"}],"maxMatches":1})", 0, 1},
        {"[true]", 0, 2, "h.t"},  // regex
        {"[false,false]", 0, 3},  // case-insensitive
        {"[false,true,null,0,200,65536,30000,false,64]", 0, 2},
        {"[false,true,null,0,200,65536,30000,false,64,1]", -1, 0},
        {R"({"contextLines":-1})", -1, 0},
        {R"({"contextLines":1.5})", -1, 0},
        {R"({"contextLines":null})", -1, 0},
        {R"({"contextLines":"1"})", -1, 0},
        {R"({"maxDepth":1e2})", -1, 0},
        {R"({"regex":1})", -1, 0},
        {R"({"caseSensitive":null})", -1, 0},
        {R"({"includeGlob":null})", 0, 2},
        {R"({"includeGlob":7})", -1, 0},
        {R"({"maxMatches":18446744073709551615})", 0, 2},
        {R"({"maxMatches":18446744073709551616})", -1, 0},
        {R"({"MaxMatches":1})", 0, 2},  // keys match exactly
        {"true", -1, 0},
        {"\"{}\"", -1, 0},
        {"{} {}", -1, 0},
        {" {\"regex\":false} \n", 0, 2},
        {"{\"regex\":false", -1, 0},
        {deep_ok.c_str(), 0, 2},
        {deep_bad.c_str(), -1, 0},
    };
    for (const auto& tc : cases) {
        auto c = fss::search(d.str(), tc.query, tc.options);
        // A null options pointer is shown as "(null)", and the text is cut to 80 characters so the
        // deep cases do not flood the failure message.
        const std::string shown = tc.options ? tc.options : "(null)";
        ASSERT_EQ(c.rc, tc.rc) << shown.substr(0, 80);
        if (c.rc == 0) { EXPECT_EQ(fss::matches(c).size(), tc.matches) << shown.substr(0, 80); }
    }
}

TEST(LibResults, KeyOrderAndEscaping) {
    TempDir d;
    // The hit line mixes control bytes, JSON's special characters, a two-byte UTF-8 character and
    // 0x7f, so the exact text below covers each escaping rule.
    d.write("f.txt", "before\nhit \x1f\t\"\\/\xC3\xA9\b\f\x01\x7f end\nafter\n");
    auto c = fss::search(d.str(), "hit", R"({"contextLines":1})");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.text,
              "{\"matches\":[{\"relativePath\":\"f.txt\",\"lineNumber\":2,"
              "\"line\":\"hit \\u001f\\t\\\"\\\\/\xC3\xA9\\b\\f\\u0001\x7f end\","
              "\"beforeContext\":[\"before\"],\"afterContext\":[\"after\"]}],"
              "\"truncated\":false,\"reason\":null}");
    // Empty context arrays are left out, key and all.
    c = fss::search(d.str(), "after");
    EXPECT_EQ(
        c.text,
        R"({"matches":[{"relativePath":"f.txt","lineNumber":3,"line":"after"}],"truncated":false,"reason":null})");
    c = fss::search(d.str(), "absent");
    EXPECT_EQ(c.text, R"({"matches":[],"truncated":false,"reason":null})");
}

// Passes only if freeing a null pointer returns without a fault.
TEST(LibResults, FreeAcceptsNull) { fss::Lib::get().free(nullptr); }

// The prepare-batch request has no defaults and its own limits.
TEST(LibOptions, PrepareBatchRequestRules) {
    using PrepareFn = std::int32_t (*)(const char*, const std::uint8_t*, char**);
    // The export is called directly with its three-argument signature; the second argument is
    // passed as null in every case.
    auto prepare = reinterpret_cast<PrepareFn>(fss::Lib::get().sym("orvik_fs_prepare_batch"));
    ASSERT_NE(prepare, nullptr);
    TempDir d;
    d.write("a.txt", "text\n");
    const std::string root = "\"" + d.str() + "\"";
    // Builds a files array of n identical TEXT entries; the cases expect 64 to be accepted and 65
    // refused.
    auto files = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"path":"a.txt","mode":"TEXT"})";
        return s + "]";
    };
    struct Case {
        std::string request;
        int rc;
    } cases[] = {
        {"{\"root\":" + root + ",\"files\":" + files(1) + ",\"maxFileBytes\":1000}", 0},
        {"[" + root + "," + files(64) + ",1000]", 0},
        {"{\"root\":" + root + ",\"files\":" + files(65) + ",\"maxFileBytes\":1000}", -1},
        {"{\"root\":" + root + ",\"files\":" + files(1) + "}", -1},
        {"{\"root\":" + root + ",\"files\":" + files(1) + ",\"maxFileBytes\":0}", -1},
        {"{\"root\":" + root + ",\"files\":[{\"path\":\"a.txt\"}],\"maxFileBytes\":10}", -1},
        {"{\"root\":null,\"files\":[],\"maxFileBytes\":10}", -1},
        {"   ", -1},
    };
    for (const auto& tc : cases) {
        char* out = nullptr;
        EXPECT_EQ(prepare(tc.request.c_str(), nullptr, &out), tc.rc) << tc.request.substr(0, 120);
        // Any result text handed over is freed, failed calls included.
        if (out != nullptr) fss::Lib::get().free(out);
    }
    char* out = nullptr;
    EXPECT_EQ(prepare(nullptr, nullptr, &out), -1);
}

// A root written in JSON may hold an escaped NUL; it must not be cut short
// there and name the folder before it.
TEST(LibOptions, RootWithAnEmbeddedNulIsRefused) {
    using DiffFn = std::int32_t (*)(const char*, const char*, const char*, char**);
    auto diff = reinterpret_cast<DiffFn>(fss::Lib::get().sym("orvik_fs_diff"));
    ASSERT_NE(diff, nullptr);
    TempDir d;
    d.write("a.txt", "one\n");
    d.write("b.txt", "two\n");
    const std::string left = d.str() + "/a.txt", right = d.str() + "/b.txt";
    char* out = nullptr;
    const std::string good = "{\"root\":\"" + d.str() + "\"}";
    ASSERT_EQ(diff(left.c_str(), right.c_str(), good.c_str(), &out), 0);
    fss::Lib::get().free(out);
    out = nullptr;
    // The JSON escape puts a NUL inside the root; the call must return -1 and leave out null
    // rather than use the folder before the NUL.
    const std::string cut = "{\"root\":\"" + d.str() + "\\u0000/elsewhere\"}";
    EXPECT_EQ(diff(left.c_str(), right.c_str(), cut.c_str(), &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(LibPanic, FalseReturnsZeroAndTrueAbortsTheHost) {
    EXPECT_EQ(fss::Lib::get().panic(0), 0);

    // A host process that calls the export with true ends with SIGABRT, and
    // the fault's message is on its standard error.
    int err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the host; dup2 makes a copy on
    // descriptor 2 without that flag, so only standard error stays open across exec.
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const std::string host = std::string(ORVIK_TEST_SUPPORT_DIR) + "/fs_search_host";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        execl(host.c_str(), host.c_str(), ORVIK_FS_NATIVE_PATH, "panic", "1", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit leaves the parent's copied buffers and exit handlers
        // untouched.
        _exit(127);
    }
    // The parent closes its write end so the read loop sees end of file once the child exits;
    // otherwise it would block forever.
    close(err[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The host must have been ended by a signal, not have exited; status and stderr are shown on
    // failure.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << " " << text;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(text.find("synthetic ffi panic"), std::string::npos) << text;
}

}  // namespace
