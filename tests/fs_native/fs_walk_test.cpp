// Workspace roots, the entry filter, links, depth and the ignore files of a
// walk, seen through the search export (every file holds the line "hit").
#include <algorithm>

#include "fs_search_support.h"

namespace {

using fss::TempDir;

// Returns the root-relative match paths sorted, so expectations need not depend on walk order; a
// failing search yields an empty list after the EXPECT has already recorded the root.
std::vector<std::string> searched(const std::string& root, const char* options = nullptr) {
    auto c = fss::search(root, "hit", options);
    EXPECT_EQ(c.rc, 0) << root;
    if (c.rc != 0) return {};
    auto paths = fss::match_paths(c);
    std::sort(paths.begin(), paths.end());
    return paths;
}

using Paths = std::vector<std::string>;

// A link above the root is resolved away, and "./" and a trailing slash are normalised. A root
// that is itself a link, a file, a missing path or the empty string gives rc -1.
TEST(WalkRoot, RootsAreCanonicalAndNeverLinks) {
    TempDir d;
    d.write("real/ws/f.txt", "hit\n");
    d.symlink("real", "via");        // a link above the root
    d.symlink("real/ws", "wslink");  // the root itself a link
    d.write("file.txt", "hit\n");
    EXPECT_EQ(searched(d.str() + "/via/ws"), Paths{"f.txt"});
    EXPECT_EQ(searched(d.str() + "/real/./ws/"), Paths{"f.txt"});
    for (const std::string& bad : {d.str() + "/wslink", d.str() + "/wslink/", d.str() + "/file.txt",
                                   d.str() + "/missing", std::string()}) {
        EXPECT_EQ(fss::search(bad, "hit").rc, -1) << bad;
    }
}

// Hidden folders stay in. Only entries named exactly ".git", whether file or folder and at any
// depth, are dropped, and ".GIT" is kept. Links are never followed, so secret.txt appears only at
// its real path even with includeIgnored.
TEST(WalkFilter, GitEntriesAndLinks) {
    TempDir d;
    d.write("top.txt", "hit\n");
    d.write(".hidden/h.txt", "hit\n");
    d.write(".git/config", "hit\n");
    d.write("sub/.git", "hit\n");  // a file named .git
    d.write("sub/deep/.git/HEAD", "hit\n");
    d.write(".GIT/upper.txt", "hit\n");
    d.write("outside/secret.txt", "hit\n");
    d.symlink(d.str() + "/outside", "in/dirlink");
    d.symlink(d.str() + "/outside/secret.txt", "in/filelink");
    d.write("in/plain.txt", "hit\n");
    EXPECT_EQ(searched(d.str()),
              (Paths{".GIT/upper.txt", ".hidden/h.txt", "in/plain.txt", "outside/secret.txt", "top.txt"}));
    EXPECT_EQ(searched(d.str(), R"({"includeIgnored":true})"),
              (Paths{".GIT/upper.txt", ".git/config", ".hidden/h.txt", "in/plain.txt", "outside/secret.txt",
                     "sub/.git", "sub/deep/.git/HEAD", "top.txt"}));
}

// Depth 0 keeps only files directly in the root, and 1 adds one folder down. The largest 64-bit
// value is accepted and reaches every level.
TEST(WalkDepth, MaxDepthCountsFoldersBelowTheRoot) {
    TempDir d;
    d.write("r.txt", "hit\n");
    d.write("a/a.txt", "hit\n");
    d.write("a/b/b.txt", "hit\n");
    EXPECT_EQ(searched(d.str(), R"({"maxDepth":0})"), Paths{"r.txt"});
    EXPECT_EQ(searched(d.str(), R"({"maxDepth":1})"), (Paths{"a/a.txt", "r.txt"}));
    EXPECT_EQ(searched(d.str(), R"({"maxDepth":18446744073709551615})"),
              (Paths{"a/a.txt", "a/b/b.txt", "r.txt"}));
}

TEST(WalkIgnore, IgnoreFilesRankAndApplyAboveTheRoot) {
    TempDir d;
    // Above the root: a .gitignore two levels up and an exclude file of a repository around it.
    d.write(".gitignore", "p/ws/from-above.txt\n");
    d.write("p/.git/info/exclude", "excluded.txt\n");
    d.write("p/ws/from-above.txt", "hit\n");
    d.write("p/ws/excluded.txt", "hit\n");
    d.write("p/ws/.gitignore", "*.log\nbuild/\n!kept-by-git.txt\n");
    d.write("p/ws/.ignore", "*.tmp\n");
    d.write("p/ws/.orvikignore", "!keep.log\nsecret/\n*.tmp\n!keep.tmp\n");
    d.write("p/ws/a.log", "hit\n");
    d.write("p/ws/keep.log", "hit\n");
    d.write("p/ws/x.tmp", "hit\n");
    d.write("p/ws/keep.tmp", "hit\n");
    d.write("p/ws/build/out.txt", "hit\n");
    d.write("p/ws/secret/s.txt", "hit\n");
    // A deeper .gitignore cannot re-include what the root's .orvikignore ignores.
    d.write("p/ws/sub/.gitignore", "!secret/\n");
    d.write("p/ws/sub/secret/t.txt", "hit\n");
    d.write("p/ws/sub/ok.txt", "hit\n");
    const std::string root = d.str() + "/p/ws";
    // Traced: keep.log and keep.tmp are re-included by .orvikignore, while a.log, x.tmp, build/
    // and secret/ fall to the root's files. sub/secret stays ignored despite sub's "!secret/", and
    // the two top files fall to ignore files above the root.
    EXPECT_EQ(searched(root), (Paths{"keep.log", "keep.tmp", "sub/ok.txt"}));
    // Ten files hold "hit". The ignore files themselves hold no "hit", so they never match.
    EXPECT_EQ(searched(root, R"({"includeIgnored":true})").size(), 10u);
}

// Each invalid byte, 0xff and 0xfe, becomes one U+FFFD, which is EF BF BD in UTF-8.
TEST(WalkNames, NamesThatAreNotUtf8BecomeReplacementCharacters) {
    TempDir d;
    d.write("bad\xff-name/f\xfe.txt", "hit\n");
    EXPECT_EQ(searched(d.str()), Paths{"bad\xEF\xBF\xBD-name/f\xEF\xBF\xBD.txt"});
}

}  // namespace
