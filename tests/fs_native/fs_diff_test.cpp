// orvik_fs_diff through the built library: rendering, budgets, refusals, and
// GNU patch turning the left file into the right one with the produced diff.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "fs_discover_fixture.h"

namespace {

using fsd::Lib;
using fsd::TempDir;

// Result of one orvik_fs_diff call as read back by run_diff; when rc is nonzero only rc is filled
// and the other fields keep these defaults.
struct DiffOut {
    int rc = -1;
    std::string diff;
    bool truncated = false;
    std::uint64_t left_bytes = 0, right_bytes = 0;
};

// Calls the export directly, so the caller's options text goes through unchanged, including a null
// pointer meaning no options; on success the returned text is handed to fsd::take, parsed, and
// must hold exactly four members, each of which fsd::member throws for if absent.
DiffOut run_diff(const char* left, const char* right, const char* options) {
    char* out = nullptr;
    DiffOut r;
    // A throw rather than ASSERT_*, because gtest's fatal assertions can only be used in functions
    // returning void.
    if (!Lib::get().diff) throw std::runtime_error("missing export orvik_fs_diff");
    r.rc = Lib::get().diff(left, right, options, &out);
    // A refused call must leave the out pointer null, so there is nothing to free.
    if (r.rc != 0) {
        EXPECT_EQ(out, nullptr);
        return r;
    }
    const auto v = fsd::parse(fsd::take(out));
    EXPECT_EQ(v.members.size(), 4u);
    r.diff = fsd::member(v, "diff").str;
    r.truncated = fsd::member(v, "truncated").boolean;
    r.left_bytes = fsd::member(v, "leftBytes").u64;
    r.right_bytes = fsd::member(v, "rightBytes").u64;
    return r;
}

// Both sides are written to the fixed names left.txt and right.txt, so each call overwrites the
// previous pair in the same folder; the default labels L and R are what the expected headers in
// the tests below are built from.
DiffOut diff_texts(const TempDir& dir, const std::string& left, const std::string& right,
                   const std::string& options = R"({"leftLabel":"L","rightLabel":"R"})") {
    const std::string l = dir.write("left.txt", left);
    const std::string r = dir.write("right.txt", right);
    return run_diff(l.c_str(), r.c_str(), options.c_str());
}

// Marker line printed after a removed or added line that has no final break; "no final break"
// expects it after both the "-" line and the "+" line.
const std::string NO_NL = "\\ No newline at end of file\n";

TEST(FsDiff, RendersWorkedCases) {
    struct Case {
        const char* name;
        std::string left, right, options, expected;
    };
    const std::string labels = R"("leftLabel":"L","rightLabel":"R")";
    const std::vector<Case> cases = {
        {"identical", "a\nb\n", "a\nb\n", "{" + labels + "}", ""},
        {"two empty files", "", "", "{" + labels + "}", ""},
        {"one line replaced", "a\nb\nc\n", "a\nB\nc\n", "{" + labels + "}",
         "--- L\n+++ R\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"insert into empty", "", "x\n", "{" + labels + "}", "--- L\n+++ R\n@@ -0,0 +1 @@\n+x\n"},
        {"delete everything", "x\ny\n", "", "{" + labels + "}", "--- L\n+++ R\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
        {"no final break", "x", "y", "{" + labels + "}",
         "--- L\n+++ R\n@@ -1 +1 @@\n-x\n" + NO_NL + "+y\n" + NO_NL},
        {"final break added", "a\nx", "a\nx\n", "{" + labels + "}",
         "--- L\n+++ R\n@@ -1,2 +1,2 @@\n a\n-x\n" + NO_NL + "+x\n"},
        {"crlf differs from lf", "a\r\nb\r\n", "a\r\nb\n", "{" + labels + "}",
         "--- L\n+++ R\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+b\n"},
        {"lone cr ends a line", "a\rb\n", "a\rc\n", "{" + labels + "}",
         "--- L\n+++ R\n@@ -1,2 +1,2 @@\n a\r-b\n+c\n"},
        {"insertion after a line", "a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\ne\nf\ng\nh\nnew\n",
         R"({"contextLines":0,)" + labels + "}", "--- L\n+++ R\n@@ -8,0 +9 @@\n+new\n"},
        {"radius 0 splits every change", "a\nb\nc\n", "A\nb\nC\n", R"({"contextLines":0,)" + labels + "}",
         "--- L\n+++ R\n@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-c\n+C\n"},
        {"radius 1 joins a gap of two", "a\nb\nc\nd\n", "A\nb\nc\nD\n",
         R"({"contextLines":1,)" + labels + "}", "--- L\n+++ R\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n-d\n+D\n"},
        {"radius 1 splits a gap of three", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\nE\n",
         R"({"contextLines":1,)" + labels + "}",
         "--- L\n+++ R\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n@@ -4,2 +4,2 @@\n d\n-e\n+E\n"},
    };
    // One folder serves every case because diff_texts rewrites the same two files.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiffOut r = diff_texts(dir, c.left, c.right, c.options);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.diff, c.expected);
        EXPECT_FALSE(r.truncated);
        // The byte counts are the file sizes, also for identical sides where the diff is empty.
        EXPECT_EQ(r.left_bytes, c.left.size());
        EXPECT_EQ(r.right_bytes, c.right.size());
    }
}

TEST(FsDiff, ContextRadiusIsCappedAtTwenty) {
    std::string left, right;
    for (int i = 0; i < 60; ++i) left += "line" + std::to_string(i) + "\n";
    right = left;
    // "line30\n" is 6 + 1 = 7 bytes.
    right.replace(right.find("line30\n"), 7, "changed\n");
    TempDir dir;
    const DiffOut r = diff_texts(dir, left, right, R"({"contextLines":50,"leftLabel":"L","rightLabel":"R"})");
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.diff.find("@@ -11,41 +11,41 @@\n line10\n"), std::string::npos) << r.diff;
}

// With null options the headers carry the path texts exactly as given, so "./a.txt" is not
// normalised; empty labels give empty header names.
TEST(FsDiff, LabelsDefaultToThePathArgumentsAsPassed) {
    TempDir dir;
    dir.write("a.txt", "1\n");
    dir.write("b.txt", "2\n");
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const DiffOut r = run_diff("./a.txt", "b.txt", nullptr);
    const DiffOut empty_labels = run_diff("a.txt", "b.txt", R"({"leftLabel":"","rightLabel":""})");
    // The working folder is restored before any ASSERT can return early, so a failure does not
    // leave later tests running from the temporary folder.
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.diff, "--- ./a.txt\n+++ b.txt\n@@ -1 +1 @@\n-1\n+2\n");
    ASSERT_EQ(empty_labels.rc, 0);
    EXPECT_EQ(empty_labels.diff.substr(0, 10), "--- \n+++ \n");
}

TEST(FsDiff, OutputIsCutAtTheBudgetOnACharacterBoundary) {
    TempDir dir;
    // 300 ASCII bytes of diff: cut to exactly 256.
    std::string left, right;
    for (int i = 0; i < 30; ++i) right += "+line " + std::to_string(100 + i) + "\n";
    // A requested budget of 10 still yields 256 bytes, so budgets below 256 are raised to it.
    DiffOut r = diff_texts(dir, "", right, R"({"maxOutputBytes":10,"leftLabel":"L","rightLabel":"R"})");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.diff.size(), 256u);

    // A two-byte character straddling byte 256 is left out whole.
    const std::string pad(256 - std::string("--- L\n+++ R\n@@ -0,0 +1 @@\n+").size() - 1, 'x');
    // The header "--- L\n+++ R\n@@ -0,0 +1 @@\n+" is 6 + 6 + 14 + 1 = 27 bytes, so the pad is 256
    // - 27 - 1 = 228 bytes and the text before the two-byte character ends at byte 255; a cut at
    // 256 would split it, so it is dropped and 255 bytes remain, ending in 'x'.
    r = diff_texts(dir, "", pad + "\xc3\xa9" + "tail\n",
                   R"({"maxOutputBytes":256,"leftLabel":"L","rightLabel":"R"})");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.diff.size(), 255u);
    EXPECT_EQ(r.diff.back(), 'x');

    // Above the largest budget the cut stays at 65536.
    std::string big;
    // Deleting 20000 rows makes a diff far above 65536 bytes, so the requested 1000000 is held to
    // that size.
    for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";
    r = diff_texts(dir, big, "", R"({"maxOutputBytes":1000000})");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.diff.size(), 65536u);
}

// Each unusable side is tried as the left and as the right argument against a valid file.
TEST(FsDiff, RefusesSidesThatCannotBeCompared) {
    TempDir dir;
    const std::string good = dir.write("good.txt", "a\n");
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases = {
        {"missing", dir / "missing.txt"},
        {"folder", dir.mkdir("sub")},
        {"one byte over 4 MiB", dir.write("big.txt", std::string(4194305, 'a'))},
        {"NUL byte", dir.write("nul.txt", std::string("a\0b\n", 4))},
        {"Latin-1", dir.write("latin1.txt", "caf\xe9\n")},
        {"truncated UTF-8", dir.write("cut.txt", "caf\xc3")},
    };
    // A link to a valid file is refused although its target would be compared.
    ASSERT_EQ(::symlink(good.c_str(), (dir / "link.txt").c_str()), 0);
    cases.push_back({"symbolic link", dir / "link.txt"});
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cases.push_back({"named pipe", dir / "fifo"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_diff(c.path.c_str(), good.c_str(), nullptr).rc, -1);
        EXPECT_EQ(run_diff(good.c_str(), c.path.c_str(), nullptr).rc, -1);
    }
    // Exactly 4 MiB is still compared.
    const std::string max = dir.write("max.txt", std::string(4194304, 'a'));
    const DiffOut r = run_diff(max.c_str(), max.c_str(), nullptr);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.left_bytes, 4194304u);
}

// A blank root and a null root both mean no root, so the outside file is compared then.
TEST(FsDiff, RootConfinesBothSides) {
    TempDir dir;
    const std::string inside = dir.write("ws/in.txt", "a\n");
    const std::string outside = dir.write("other/out.txt", "b\n");
    const std::string root = dir / "ws";
    const std::string with_root = R"({"root":")" + root + R"("})";
    EXPECT_EQ(run_diff(inside.c_str(), inside.c_str(), with_root.c_str()).rc, 0);
    EXPECT_EQ(run_diff(inside.c_str(), outside.c_str(), with_root.c_str()).rc, -1);
    EXPECT_EQ(run_diff(outside.c_str(), inside.c_str(), with_root.c_str()).rc, -1);
    EXPECT_EQ(run_diff(inside.c_str(), outside.c_str(), R"({"root":"  "})").rc, 0);
    EXPECT_EQ(run_diff(inside.c_str(), outside.c_str(), R"({"root":null})").rc, 0);
    // A sibling whose name extends the root's is outside it.
    const std::string sibling = dir.write("ws2/x.txt", "a\n");
    // ws2 begins with the text "ws" but is not below ws/, so the containment check works on whole
    // path components.
    EXPECT_EQ(run_diff(inside.c_str(), sibling.c_str(), with_root.c_str()).rc, -1);
    // A root that is a file, missing, or a link is refused.
    for (const std::string& bad : {inside, dir / "nope", dir / "wslink"}) {
        if (bad == dir / "wslink") { ASSERT_EQ(::symlink(root.c_str(), bad.c_str()), 0); }
        const std::string opts = R"({"root":")" + bad + R"("})";
        EXPECT_EQ(run_diff(inside.c_str(), inside.c_str(), opts.c_str()).rc, -1) << bad;
    }
    // A file reached through a link in the folders above it resolves inside.
    ASSERT_EQ(::symlink(root.c_str(), (dir / "alias").c_str()), 0);
    const std::string via_alias = dir / "alias/in.txt";
    // Containment follows the resolved location of a side, while the root itself must not be a
    // link.
    EXPECT_EQ(run_diff(via_alias.c_str(), inside.c_str(), with_root.c_str()).rc, 0);
}

// Refused: null paths, a path that is not UTF-8, a null out pointer, malformed JSON, negative or
// fractional contextLines, a non-string root, a repeated key, a six-element array and a bare
// number.
TEST(FsDiff, RefusesBadArguments) {
    TempDir dir;
    const std::string f = dir.write("f.txt", "a\n");
    char* out = nullptr;
    EXPECT_EQ(Lib::get().diff(nullptr, f.c_str(), nullptr, &out), -1);
    EXPECT_EQ(Lib::get().diff(f.c_str(), nullptr, nullptr, &out), -1);
    EXPECT_EQ(Lib::get().diff("\xff", f.c_str(), nullptr, &out), -1);
    EXPECT_EQ(Lib::get().diff(f.c_str(), f.c_str(), nullptr, nullptr), -1);
    for (const char* opts : {"[", "{\"contextLines\":-1}", "{\"contextLines\":1.5}", "{\"root\":5}",
                             "{\"contextLines\":1,\"contextLines\":2}", "[null,3,256,null,null,1]", "7"}) {
        EXPECT_EQ(Lib::get().diff(f.c_str(), f.c_str(), opts, &out), -1) << opts;
    }
    // No refused call may have set the out pointer.
    EXPECT_EQ(out, nullptr);
    // Blank options and the array form are read.
    for (const char* opts : {"   ", "{}", "[null,3,256,\"x\",\"y\"]", "{\"other\":[{\"a\":[1]}]}"}) {
        EXPECT_EQ(run_diff(f.c_str(), f.c_str(), opts).rc, 0) << opts;
    }
}

// Runs GNU patch on a copy of the left file and gives what it produced.
std::string apply_with_patch(const TempDir& dir, const std::string& left, const std::string& diff) {
    const std::string original = dir.write("orig.txt", left);
    const std::string patch_file = dir.write("change.diff", diff);
    const std::string result = dir / "patched.txt";
    // Removing the previous output keeps a run that writes nothing from yielding an earlier
    // round's result.
    std::filesystem::remove(result);
    // -s keeps patch quiet, -f stops it asking questions, --binary leaves CRLF endings as they
    // are, and -o writes the result to a new file so the original stays untouched.
    std::vector<std::string> args = {"patch", "-s", "-f", "--binary", "-o", result, original, patch_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // When patch cannot be started the failure is recorded and an empty text is given back.
    if (posix_spawnp(&pid, "patch", nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start patch";
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << diff;
    return fsd::read_file(result);
}

TEST(FsDiff, GnuPatchRebuildsTheRightFileFromRandomPairs) {
    TempDir dir;
    // A fixed seed makes every round reproducible; the failing round number is printed with the
    // diff.
    std::mt19937 rng(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        // CRLF endings in about one round in three; pick(0, vocab) draws from vocab + 1 words, and
        // about one line in ten carries a two-byte character.
        const std::string eol = pick(0, 2) == 0 ? "\r\n" : "\n";
        const int vocab = pick(1, 12);
        auto make_lines = [&](int n) {
            std::vector<std::string> lines;
            for (int i = 0; i < n; ++i)
                lines.push_back("w" + std::to_string(pick(0, vocab)) + (pick(0, 9) == 0 ? " é" : ""));
            return lines;
        };
        std::vector<std::string> a = make_lines(pick(0, 60));
        std::vector<std::string> b;
        // Half the rounds compare unrelated texts; the other half drop about one line in ten and
        // put a new line before about one in ten.
        if (pick(0, 1) == 0) {
            b = make_lines(pick(0, 60));
        } else {
            // Scattered edits keep most lines, as real changes do.
            for (const auto& line : a) {
                const int op = pick(0, 9);
                if (op == 0) continue;
                if (op == 1) b.push_back("new" + std::to_string(pick(0, 3)));
                b.push_back(line);
            }
        }
        auto join = [&](const std::vector<std::string>& lines) {
            std::string s;
            for (std::size_t i = 0; i < lines.size(); ++i) s += lines[i] + (i + 1 < lines.size() ? eol : "");
            // A non-empty text gets a final break with chance 3 in 4, so sides without a final
            // break occur often.
            if (!lines.empty() && pick(0, 3) != 0) s += eol;
            return s;
        };
        const std::string left = join(a), right = join(b);
        const std::string opts = R"({"contextLines":)" + std::to_string(pick(0, 4)) + "}";
        const DiffOut r = diff_texts(dir, left, right, opts);
        ASSERT_EQ(r.rc, 0);
        ASSERT_FALSE(r.truncated);
        // Identical sides must give an empty diff, and patch is not run for them.
        if (left == right) {
            EXPECT_EQ(r.diff, "");
            continue;
        }
        ASSERT_EQ(apply_with_patch(dir, left, r.diff), right) << "round " << round << "\n" << r.diff;
    }
}

}  // namespace
