// The ignore rules of a walk against git itself: the same fixture is asked of
// `git check-ignore` and searched through the library, and the files that git
// does not ignore must be exactly the files that the search reads.
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include <pthread.h>

#include "fs_search_support.h"

namespace {

using fss::TempDir;

constexpr const char* ROOT_RULES =
    "# a comment\n"
    "\\#hash.txt\n"
    "\\!bang.txt\n"
    "*.o\n"
    "!keep.o\n"
    "/anchored.txt\n"
    "doc/*.tmp\n"
    "**/logs\n"
    "cache/**\n"
    "a/**/z.txt\n"
    "build/\n"
    "!build/inner.txt\n"
    "trailing.txt   \n"
    "space\\ \n"
    "[abc]x.c\n"
    "[!a-c]y.c\n"
    "[^a-c]z.c\n"
    "?q.c\n"
    "*.[ch]pp\n"
    "only-dir/\n"
    "mid/*/m.txt\n"
    "**/deep/**/end.txt\n"
    "star\\*.txt\n"
    "[[:digit:]]num.txt\n"
    "crlf.txt\r\n"
    "nested/dir/\n"
    "*.bak\n"
    "x/**/\n"
    "ends*\n"
    "\n"
    "   \n";

constexpr const char* SUB_RULES =
    "!*.o\n"
    "/local.txt\n"
    "*.txt\n"
    "!important.txt\n"
    "!b.bak\n"
    "deep/\n";

constexpr const char* EXCLUDE_RULES =
    "from-exclude.txt\n"
    "*.tmp\n";

const char* FILES[] = {
    "#hash.txt",
    "!bang.txt",
    "plain.txt",
    "a.o",
    "keep.o",
    "dir/b.o",
    "dir/keep.o",
    "anchored.txt",
    "dir/anchored.txt",
    "doc/x.tmp",
    "doc/sub/x.tmp",
    "other.tmp",
    "logs/1.txt",
    "p/logs/2.txt",
    "p/logs",
    "cache/c.txt",
    "cache/d/e.txt",
    "cachex/c.txt",
    "a/z.txt",
    "a/b/z.txt",
    "a/b/c/z.txt",
    "b/a/z.txt",
    "build/inner.txt",
    "build/other.txt",
    "p/build/q.txt",
    "trailing.txt",
    "space ",
    "space",
    "ax.c",
    "dx.c",
    "ay.c",
    "dy.c",
    "az.c",
    "dz.c",
    "qq.c",
    "q.c",
    "m.cpp",
    "m.hpp",
    "m.xpp",
    "only-dir",
    "p/only-dir/f.txt",
    "mid/one/m.txt",
    "mid/one/two/m.txt",
    "mid/m.txt",
    "deep/end.txt",
    "r/deep/s/t/end.txt",
    "r/deep/end.txt",
    "star*.txt",
    "starx.txt",
    "1num.txt",
    "anum.txt",
    "crlf.txt",
    "nested/dir/f.txt",
    "p/nested/dir/f.txt",
    "b.bak",
    "sub/b.bak",
    "sub/c.bak",
    "x/f.txt",
    "x/y/f.txt",
    "endsmith.txt",
    "p/endless/f.txt",
    "sub/a.o",
    "sub/local.txt",
    "sub/t/local.txt",
    "sub/notes.txt",
    "sub/important.txt",
    "sub/t/important.txt",
    "sub/code.c",
    "sub/deep/f.c",
    "sub/t/deep/f.c",
    "from-exclude.txt",
    "p/from-exclude.txt",
    "e.tmp",
    "doc/ok.md",
};

namespace stdfs = std::filesystem;

std::string read_text(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> git_kept(const TempDir& dir, const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list += f + '\0';
    dir.write(".paths", list);
    // No user or system configuration: the user's global ignore file is never read.
    const std::string cmd =
        "cd " + fss::shell_quote(dir.str()) + " && HOME=" + fss::shell_quote(dir.str()) +
        " GIT_CONFIG_NOSYSTEM=1 XDG_CONFIG_HOME=/nonexistent git -c core.excludesFile=/dev/null"
        " check-ignore --no-index --stdin -z < .paths";
    auto [status, out] = fss::run(cmd);
    EXPECT_TRUE(status == 0 || status == 1) << out;
    std::set<std::string> ignored;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line, '\0');) ignored.insert(line);
    std::set<std::string> kept;
    for (const auto& f : files)
        if (!ignored.count(f)) kept.insert(f);
    return kept;
}

std::set<std::string> library_kept(const std::string& root) {
    auto c = fss::search(root, "", R"({"maxMatches":200,"maxOutputBytes":65536})");
    EXPECT_EQ(c.rc, 0);
    EXPECT_FALSE(fss::truncated(c)) << c.text;
    auto paths = fss::match_paths(c);
    std::set<std::string> kept(paths.begin(), paths.end());
    // Ignore files take part in the search like any file; compare the others.
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->ends_with(".gitignore") || *it == ".paths")
            it = kept.erase(it);
        else
            ++it;
    }
    return kept;
}
std::set<std::string> library_kept(const TempDir& dir) { return library_kept(dir.str()); }

TEST(GitignoreAgainstGit, TrickyRulesKeepExactlyWhatGitKeeps) {
    if (fss::run("git --version").first != 0) GTEST_SKIP() << "git is not installed";
    TempDir dir;
    ASSERT_EQ(fss::run("git init -q " + fss::shell_quote(dir.str())).first, 0);
    dir.write(".gitignore", ROOT_RULES);
    dir.write("sub/.gitignore", SUB_RULES);
    dir.write(".git/info/exclude", EXCLUDE_RULES);
    std::vector<std::string> files;
    for (const char* f : FILES) {
        // Every file holds one line, so that an empty query lists it.
        dir.write(f, "x\n");
        files.emplace_back(f);
    }
    const auto expected = git_kept(dir, files);
    const auto actual = library_kept(dir);
    EXPECT_EQ(actual, expected);
    // The fixture must exercise both sides.
    EXPECT_GT(expected.size(), 10u);
    EXPECT_LT(expected.size(), files.size() - 10);
}

// Rules in a folder deeper down and negations that cannot re-include a file
// below an excluded folder, with several levels of ignore files.
TEST(GitignoreAgainstGit, DeeperFilesOverrideShallowerOnes) {
    if (fss::run("git --version").first != 0) GTEST_SKIP() << "git is not installed";
    TempDir dir;
    ASSERT_EQ(fss::run("git init -q " + fss::shell_quote(dir.str())).first, 0);
    dir.write(".gitignore", "*.log\nvendor/\n!vendor/keep.txt\ngen/*\n!gen/keep/\n");
    dir.write("a/.gitignore", "!*.log\nlocal/\n");
    dir.write("a/b/.gitignore", "*.log\n!important.log\n/rooted.txt\n");
    const std::vector<std::string> files = {
        "x.log",          "a/x.log",          "a/b/x.log",           "a/b/important.log", "a/b/c/x.log",
        "a/b/rooted.txt", "a/b/c/rooted.txt", "a/local/f.txt",       "vendor/keep.txt",   "vendor/lib.c",
        "gen/out.c",      "gen/keep/k.c",     "gen/keep/deeper/k.c", "rooted.txt",
    };
    for (const auto& f : files) dir.write(f, "x\n");
    EXPECT_EQ(library_kept(dir), git_kept(dir, files));
}

// Random rules from the characters that carry meaning, at two levels, with
// random names: whatever git keeps, the search must read, and nothing else.
TEST(GitignoreAgainstGit, RandomRulesAgreeWithGit) {
    if (fss::run("git --version").first != 0) GTEST_SKIP() << "git is not installed";
    std::mt19937 rng(20261216);
    const std::vector<std::string> pieces = {"a",     "b",    "c",    "/",           "*", "*",  "**",
                                             "?",     "[",    "]",    "!",           "-", "\\", "^",
                                             "[a-c]", "[!a]", "[^b]", "[[:alpha:]]", " ", "#",  "."};
    const std::vector<std::string> names = {"a",  "b",  "c",   "ab",  "ba", "a-b", "[a]", "a*",
                                            "!a", "#a", "a b", "abc", "ca", "\\a", ".a",  "a."};
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto rules = [&] {
        std::string text;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
            std::string p = rng() % 3 == 0 ? "!" : "";
            for (int j = 0, m = 1 + static_cast<int>(rng() % 6); j < m; ++j) p += pick(pieces);
            text += p + "\n";
        }
        return text;
    };
    // One repository with a folder per round keeps it to one git call.
    TempDir dir;
    ASSERT_EQ(fss::run("git init -q " + fss::shell_quote(dir.str())).first, 0);
    std::vector<std::string> files;
    constexpr int ROUNDS = 30;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string base = "r" + std::to_string(round) + "/";
        dir.write(base + ".gitignore", rules());
        dir.write(base + "a/.gitignore", rules());
        for (int i = 0; i < 40; ++i) {
            std::string path = base + (rng() % 2 ? "a/" : "");
            for (int j = 0, n = 1 + static_cast<int>(rng() % 2); j < n; ++j)
                path += (j ? "/" : "") + pick(names);
            // Skip a name taken by a file or a folder, and a folder path through a file.
            std::error_code ec;
            const auto full = dir.path() / path;
            bool clash = stdfs::exists(full, ec) || path.ends_with(".gitignore");
            for (auto p = full.parent_path(); !clash && p != dir.path(); p = p.parent_path())
                clash = stdfs::exists(p, ec) && !stdfs::is_directory(p, ec);
            if (clash) continue;
            dir.write(path, "x\n");
            files.push_back(path);
        }
    }
    const auto expected = git_kept(dir, files);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string base = "r" + std::to_string(round) + "/";
        // Each round's folder searched as a root of its own: the match budget
        // then holds all of its files.
        std::set<std::string> actual;
        for (const auto& f : library_kept(dir.str() + "/" + base)) actual.insert(base + f);
        auto in_round = [&](const std::set<std::string>& all) {
            std::set<std::string> out;
            for (const auto& f : all)
                if (f.rfind(base, 0) == 0) out.insert(f);
            return out;
        };
        EXPECT_EQ(in_round(actual), in_round(expected))
            << base << ".gitignore:\n"
            << read_text(dir.path() / base / ".gitignore") << base << "a/.gitignore:\n"
            << read_text(dir.path() / base / "a/.gitignore");
    }
}

// Runs of "**/" on a line of a cloned repository's ignore file: matching
// stays cheap however many there are (git itself takes exponential time on
// them), so a search of a deep tree ends well inside its time budget, with
// what one "**/" would keep.
TEST(GitignoreHostile, LongRunsOfAnyFoldersAreOneRun) {
    std::string line;
    for (int i = 0; i < 256; ++i) line += "**/";
    line += "x\n";
    std::string many;
    for (int i = 0; i < 1000; ++i) many += line;
    const std::vector<std::string> files = {
        "a/b/c/d/e/needle.txt", "a/b/c/d/e/x", "a/b/c/d/xy", "a/x/f.txt", "x", "a/b/c/d/e/x.txt"};
    for (const std::string* rules : {&line, &many}) {
        TempDir dir;
        // The rules file itself is left out, so that listing every line lists files only.
        dir.write(".gitignore", *rules + "/.gitignore\n");
        for (const auto& f : files) dir.write(f, "x\n");
        const std::set<std::string> expected = {"a/b/c/d/e/needle.txt", "a/b/c/d/xy", "a/b/c/d/e/x.txt"};
        EXPECT_EQ(library_kept(dir), expected) << rules->size() << " bytes of rules";
        // The default options: a search for one file's text finds it, not a time budget.
        dir.write("a/b/c/d/e/needle.txt", "needle\n");
        auto c = fss::search(dir.str(), "needle");
        ASSERT_EQ(c.rc, 0);
        EXPECT_EQ(fss::match_paths(c), std::vector<std::string>{"a/b/c/d/e/needle.txt"}) << c.text;
        EXPECT_EQ(fss::reason(c), std::nullopt);
    }
    // The same runs in an include glob.
    TempDir dir;
    dir.write("a/b/c/d/e/needle.txt", "needle\n");
    std::string glob;
    for (int i = 0; i < 256; ++i) glob += "**/";
    const std::string options = R"({"includeGlob":")" + glob + R"(needle.txt"})";
    auto c = fss::search(dir.str(), "needle", options.c_str());
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(fss::match_paths(c), std::vector<std::string>{"a/b/c/d/e/needle.txt"});
}

}  // namespace

namespace {

// Ignore files are outside input: a rule with thousands of stars, a rule that
// would backtrack exponentially, an ignore file that is a pipe or a link.
TEST(GitignoreHostile, RulesAndFilesThatMustNotCrashOrHang) {
    TempDir dir;
    std::string many_stars;
    for (int i = 0; i < 20000; ++i) many_stars += "**/";
    many_stars += "x";
    dir.write(".gitignore", many_stars + "\n*a*a*a*a*a*a*a*a*a*a*a*b\nplain.log\n");
    dir.write(std::string(200, 'a'), "x\n");
    dir.write("plain.log", "x\n");
    dir.write("kept.txt", "x\n");
    dir.write("sub/outside-rules", "kept.txt\n");
    ASSERT_EQ(mkfifo((dir.str() + "/sub/.ignore").c_str(), 0644), 0);
    dir.symlink(dir.str() + "/sub/outside-rules", "sub/.gitignore");
    dir.write("sub/kept.txt", "x\n");
    // On a host thread with a small stack, as hosts' worker threads often have.
    struct Job {
        std::string root;
        fss::Call call;
    } job{dir.str(), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->call = fss::search(j->root, "x");
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    const auto& c = job.call;
    ASSERT_EQ(c.rc, 0);
    auto paths = fss::match_paths(c);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", std::string(200, 'a'), "kept.txt",
                                               "sub/kept.txt", "sub/outside-rules"}));
}

}  // namespace
