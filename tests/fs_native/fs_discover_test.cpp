// orvik_fs_discover and orvik_fs_glob through the built library, on trees the
// tests build.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs_discover_fixture.h"

namespace {

using fsd::Lib;
using fsd::TempDir;

// Result of discover or glob as read back here; glob fills only paths, truncated and reason.
struct Listing {
    int rc = -1;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> mtimes;
    bool truncated = false;
    std::optional<std::string> reason;
    std::uint64_t inaccessible = 0;
};

// A JSON null reason becomes an empty optional, so tests can compare it with std::nullopt.
std::optional<std::string> reason_of(const orvik::json::Value& v) {
    const auto& r = fsd::member(v, "reason");
    if (r.is_null()) return std::nullopt;
    return r.str;
}

// Expects four top-level members and exactly three per item; a null cancel pointer passes no
// cancel byte.
Listing discover(const std::string& root, const std::string& options, const std::uint8_t* cancel = nullptr) {
    if (!Lib::get().discover) throw std::runtime_error("missing export orvik_fs_discover");
    char* out = nullptr;
    Listing l;
    l.rc = Lib::get().discover(root.c_str(), options.c_str(), cancel, &out);
    if (l.rc != 0) {
        EXPECT_EQ(out, nullptr);
        return l;
    }
    const auto v = fsd::parse(fsd::take(out));
    EXPECT_EQ(v.members.size(), 4u);
    for (const auto& item : fsd::member(v, "items").items) {
        EXPECT_EQ(item.members.size(), 3u);
        l.paths.push_back(fsd::member(item, "relativePath").str);
        l.sizes.push_back(fsd::member(item, "sizeBytes").u64);
        const auto& m = fsd::member(item, "lastModifiedMillis");
        // A modification time that is not an unsigned number is recorded as -1, so it shows as a
        // mismatch; times before 1970 are expected as 0.
        l.mtimes.push_back(m.kind == orvik::json::Value::Kind::Unsigned ? static_cast<std::int64_t>(m.u64)
                                                                        : -1);
    }
    l.truncated = fsd::member(v, "truncated").boolean;
    l.reason = reason_of(v);
    l.inaccessible = fsd::member(v, "inaccessibleEntries").u64;
    return l;
}

// Glob results hold exactly three members; empty options text is passed as given.
Listing glob(const std::string& root, const char* pattern, const std::string& options = "",
             const std::uint8_t* cancel = nullptr) {
    if (!Lib::get().glob) throw std::runtime_error("missing export orvik_fs_glob");
    char* out = nullptr;
    Listing l;
    l.rc = Lib::get().glob(root.c_str(), pattern, options.c_str(), cancel, &out);
    if (l.rc != 0) {
        EXPECT_EQ(out, nullptr);
        return l;
    }
    const auto v = fsd::parse(fsd::take(out));
    EXPECT_EQ(v.members.size(), 3u);
    for (const auto& p : fsd::member(v, "paths").items) l.paths.push_back(p.str);
    l.truncated = fsd::member(v, "truncated").boolean;
    l.reason = reason_of(v);
    return l;
}

// The lines a shell command prints, sorted; none when it cannot run.
std::optional<std::vector<std::string>> command_lines(const std::string& cmd) {
    // Runs the command through the shell and splits stdout on line breaks; a final break adds no
    // empty line, since the loop ends when the position reaches the end, and the sort removes any
    // dependence on the order lines were printed in.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Only a failing pclose gives no result; the command's exit status is not checked.
    if (pclose(p) == -1) return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t nl = std::min(out.find('\n', at), out.size());
        lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Root reads every folder whatever its mode; an unreadable folder needs the
// calling thread (and the walk threads it starts) to give that up for a while.
class WithoutDacOverride {
public:
    // Reads the calling thread's capabilities (pid 0) and clears the two that let it read any
    // folder from the effective set; if either call fails nothing is changed and the destructor
    // restores nothing.
    WithoutDacOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capability numbers are below 32, so they sit in the first of the two data words.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutDacOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

TEST(FsDiscover, ItemBudgetStopsAtMaxItems) {
    TempDir dir;
    dir.write("a.txt", "1");
    dir.write("b.txt", "22");
    dir.write("sub/c.txt", "333");
    struct Case {
        std::uint64_t max_items;
        std::size_t listed;
        bool truncated;
    };
    for (const char* threads : {"1", "4", "null"}) {
        // The tree holds three files, so a budget of 3 or 4 lists all of them without truncation,
        // 2 lists two, and 0 lists none; truncation is reported only when a file beyond the budget
        // exists.
        for (const Case& c : {Case{3, 3, false}, Case{4, 3, false}, Case{2, 2, true}, Case{0, 0, true}}) {
            SCOPED_TRACE(std::string("threads ") + threads + " maxItems " + std::to_string(c.max_items));
            const std::string opts =
                R"({"maxItems":)" + std::to_string(c.max_items) + R"(,"threads":)" + threads + "}";
            const Listing d = discover(dir.path(), opts);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.paths.size(), c.listed);
            EXPECT_EQ(d.truncated, c.truncated);
            EXPECT_EQ(d.reason, c.truncated ? std::optional<std::string>("FILE_BUDGET") : std::nullopt);
            EXPECT_TRUE(std::is_sorted(d.paths.begin(), d.paths.end()));

            // "*.txt" also matches sub/c.txt, since "*" here crosses "/", so glob counts the same
            // three files.
            const Listing g = glob(dir.path(), "*.txt", opts);
            ASSERT_EQ(g.rc, 0);
            EXPECT_EQ(g.paths.size(), c.listed);
            EXPECT_EQ(g.reason, d.reason);
        }
    }
    const Listing all = discover(dir.path(), "");
    EXPECT_EQ(all.paths, (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt"}));
    EXPECT_EQ(all.sizes, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(FsDiscover, CancelBeforeTheCallListsNothing) {
    TempDir dir;
    dir.write("a.txt", "x");
    dir.mkdir("locked");
    ::chmod((dir / "locked").c_str(), 0);
    // The locked folder would count as inaccessible if the walk had begun; a count of 0 shows that
    // the set cancel byte stopped it first.
    WithoutDacOverride no_override;
    const std::uint8_t cancel = 1;
    const Listing d = discover(dir.path(), "", &cancel);
    ASSERT_EQ(d.rc, 0);
    EXPECT_TRUE(d.paths.empty());
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.reason, "CANCELLED");
    EXPECT_EQ(d.inaccessible, 0u);
    const Listing g = glob(dir.path(), "*", "", &cancel);
    ASSERT_EQ(g.rc, 0);
    EXPECT_TRUE(g.paths.empty());
    EXPECT_EQ(g.reason, "CANCELLED");
    // A zero byte is no cancel.
    const std::uint8_t go = 0;
    EXPECT_EQ(discover(dir.path(), "", &go).paths.size(), 1u);
}

// Byte order puts uppercase before lowercase, "a/b.txt" before "a0.txt" because '/' (0x2F) is
// below '0' (0x30), and names starting with 0xC3 after "z.txt".
TEST(FsDiscover, PathsSortByUtf8Bytes) {
    TempDir dir;
    for (const char* p : {"alpha.txt", "Zeta.txt", "a0.txt", "a/b.txt", "\xc3\xa9t\xc3\xa9.txt", "z.txt",
                          "B/x", "bad\xff/n\xfe.txt"})
        dir.write(p, "");
    // A name that is not UTF-8 is listed with U+FFFD in place of each bad byte.
    const std::vector<std::string> expected = {"B/x",       "Zeta.txt",
                                               "a/b.txt",   "a0.txt",
                                               "alpha.txt", "bad\xef\xbf\xbd/n\xef\xbf\xbd.txt",
                                               "z.txt",     "\xc3\xa9t\xc3\xa9.txt"};
    EXPECT_EQ(discover(dir.path(), R"({"threads":3})").paths, expected);
    EXPECT_EQ(glob(dir.path(), "*").paths, expected);
}

TEST(FsDiscover, ReportsSizeAndModificationTime) {
    TempDir dir;
    const std::string recent = dir.write("recent.txt", "hello");
    const std::string old = dir.write("old.txt", "");
    const std::string epoch = dir.write("epoch.txt", "");
    auto set_mtime = [](const std::string& p, std::int64_t sec, long nsec) {
        const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    };
    // Milliseconds are truncated: 123987654 ns gives 1700000000123 ms, 999999 ns after the epoch
    // gives 0, and the negative time of old.txt is reported as 0.
    set_mtime(recent, 1700000000, 123987654);
    set_mtime(old, -315619200, 500000000);  // 1960
    set_mtime(epoch, 0, 999999);
    const Listing d = discover(dir.path(), "");
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.paths, (std::vector<std::string>{"epoch.txt", "old.txt", "recent.txt"}));
    EXPECT_EQ(d.mtimes, (std::vector<std::int64_t>{0, 0, 1700000000123}));
    EXPECT_EQ(d.sizes, (std::vector<std::uint64_t>{0, 0, 5}));
}

TEST(FsDiscover, ResultTextsAreCompactWithKeysInOrder) {
    TempDir dir;
    const std::string a = dir.write("q\"x\x1f.txt", "abc");
    // 5000000 ns is the 5 ms at the end of the expected time.
    const timespec ts[2] = {{1700000000, 5000000}, {1700000000, 5000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), ts, 0), 0);
    char* out = nullptr;
    ASSERT_EQ(Lib::get().discover(dir.path().c_str(), nullptr, nullptr, &out), 0);
    EXPECT_EQ(
        fsd::take(out),
        R"({"items":[{"relativePath":"q\"x\u001f.txt","sizeBytes":3,"lastModifiedMillis":1700000000005}],)"
        R"("truncated":false,"reason":null,"inaccessibleEntries":0})");
    ASSERT_EQ(Lib::get().glob(dir.path().c_str(), "*", "{\"maxItems\":0}", nullptr, &out), 0);
    EXPECT_EQ(fsd::take(out), R"({"paths":[],"truncated":true,"reason":"FILE_BUDGET"})");
    ASSERT_EQ(Lib::get().glob(dir.path().c_str(), "*.txt", nullptr, nullptr, &out), 0);
    EXPECT_EQ(fsd::take(out), R"({"paths":["q\"x\u001f.txt"],"truncated":false,"reason":null})");
}

// Files inside the unreadable folder are left out; discovery counts that folder once as
// inaccessible, while glob has no such count and reports no truncation.
TEST(FsDiscover, UnreadableFolderIsCountedByDiscoveryAndInvisibleToGlob) {
    TempDir dir;
    dir.write("open/a.txt", "");
    dir.write("locked/hidden.txt", "");
    dir.write("top.txt", "");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    WithoutDacOverride no_override;
    for (const char* threads : {"1", "6"}) {
        const Listing d = discover(dir.path(), std::string(R"({"threads":)") + threads + "}");
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.paths, (std::vector<std::string>{"open/a.txt", "top.txt"}));
        EXPECT_EQ(d.inaccessible, 1u);
        EXPECT_FALSE(d.truncated);
    }
    const Listing g = glob(dir.path(), "*");
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.paths, (std::vector<std::string>{"open/a.txt", "top.txt"}));
    EXPECT_FALSE(g.truncated);
}

// Makes the folder name in dir_fd (if missing) and gives it open.
int make_folder(int dir_fd, const std::string& name) {
    ::mkdirat(dir_fd, name.c_str(), 0755);
    // The mkdirat result is ignored, so an existing folder is reused; a failed open gives -1.
    return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
// Opens relative to dir_fd, which still works where the full path is longer than the path limit.
void write_at(int dir_fd, const char* name, std::string_view content) {
    const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// A tree whose deep paths are longer than one path may be: a chain of long
// names, with a file halfway and a small binary tree of folders at its foot.
// Made, and removed, one name at a time.
class DeepTree {
public:
    // 24 names of 200 bytes plus a slash each make a 4824-byte folder path; FORK levels of two
    // folders each give 2^6 = 64 leaf files at its foot.
    static constexpr int CHAIN = 24;
    static constexpr int FORK = 6;

    DeepTree() {
        const std::string name(200, 'd');
        write_at(root_fd(), "top.txt", "x\n");
        files_.push_back("top.txt");
        // Duplicated so the loop can close every descriptor it moves past, the first one included,
        // without closing root_fd_.
        int fd = ::dup(root_fd());
        std::string rel;
        for (int level = 0; level < CHAIN; ++level) {
            const int next = make_folder(fd, name);
            ::close(fd);
            fd = next;
            EXPECT_GE(fd, 0);
            rel += name + "/";
            // Level 12 is reached after 13 names, so mid.txt sits 2613 bytes down.
            if (level == CHAIN / 2) {
                write_at(fd, "mid.txt", "deep\n");
                files_.push_back(rel + "mid.txt");
            }
        }
        write_at(fd, "bottom.txt", "deep\n");
        files_.push_back(rel + "bottom.txt");
        fork(fd, rel, FORK);
        ::close(fd);
        std::sort(files_.begin(), files_.end());
    }
    // Runs before dir_ is destroyed, so the long chain is already gone when the scratch folder is
    // removed.
    ~DeepTree() {
        // std::filesystem gives up on paths this long; rm walks by descriptor.
        const std::string cmd = "rm -rf '" + dir_.path() + "/" + std::string(200, 'd') + "'";
        (void)!std::system(cmd.c_str());
    }
    const std::string& root() const { return dir_.path(); }
    const std::vector<std::string>& files() const { return files_; }

private:
    // Opened on first use and kept for the tree's lifetime.
    int root_fd() {
        if (root_fd_ < 0) root_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return root_fd_;
    }
    // Each level makes folders "0" and "1" and recurses into both, so the number of leaves doubles
    // per level.
    void fork(int fd, const std::string& rel, int levels) {
        if (levels == 0) {
            write_at(fd, "leaf.txt", "x\n");
            files_.push_back(rel + "leaf.txt");
            return;
        }
        for (const char* side : {"0", "1"}) {
            const int child = make_folder(fd, side);
            ASSERT_GE(child, 0);
            fork(child, rel + side + "/", levels - 1);
            ::close(child);
        }
    }

    TempDir dir_;
    int root_fd_ = -1;
    std::vector<std::string> files_;
};

// Each folder is opened by its name in the folder above, so discovery reaches
// what glob and search reach, also with few descriptors to spare.
TEST(FsDiscover, TreesDeeperThanThePathLimitAreWalkedWhole) {
    DeepTree tree;
    // After sorting, the first file is the 24-level path ending in "0/0/0/0/0/0/leaf.txt": 4824 +
    // 12 + 8 = 4844 bytes, above 4096.
    ASSERT_GT(tree.files().front().size(), 4096u);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const Listing d = discover(tree.root(), std::string(R"({"threads":)") + threads + "}");
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.paths, tree.files());
        EXPECT_EQ(d.inaccessible, 0u);
    }
    EXPECT_EQ(glob(tree.root(), "**").paths, tree.files());

    char* out = nullptr;
    // Only mid.txt and bottom.txt hold "deep"; the other files hold "x".
    ASSERT_EQ(Lib::get().search(tree.root().c_str(), "deep", nullptr, nullptr, &out), 0);
    std::vector<std::string> found;
    const auto result = fsd::parse(fsd::take(out));
    for (const auto& m : fsd::member(result, "matches").items)
        found.push_back(fsd::member(m, "relativePath").str);
    // Sorted before comparing, so the test does not depend on the order matches come back in.
    std::sort(found.begin(), found.end());
    std::vector<std::string> deep;
    for (const auto& f : tree.files())
        if (f.ends_with("mid.txt") || f.ends_with("bottom.txt")) deep.push_back(f);
    EXPECT_EQ(found, deep);

    // A host with fewer descriptors than the tree has levels: a walk keeps
    // only a share of them open.
    const std::string host = std::string(ORVIK_TEST_SUPPORT_DIR) + "/fs_discover_host";
    auto listed = [&](const std::string& args, const char* list_key) {
        const auto lines =
            command_lines("ulimit -n 24 && '" + host + "' '" ORVIK_FS_NATIVE_PATH "' " + args + " 2>&1");
        std::vector<std::string> paths;
        EXPECT_TRUE(lines.has_value());
        if (!lines || lines->size() != 1) {
            ADD_FAILURE() << "host output: " << (lines ? lines->size() : 0) << " lines";
            return paths;
        }
        const auto v = fsd::parse(lines->front());
        // Glob output lists path strings, discovery output lists objects, so both forms are read.
        for (const auto& item : fsd::member(v, list_key).items)
            paths.push_back(item.kind == orvik::json::Value::Kind::String
                                ? item.str
                                : fsd::member(item, "relativePath").str);
        return paths;
    };
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(listed("discover '" + tree.root() + "' '{\"threads\":" + threads + "}'", "items"),
                  tree.files());
    }
    EXPECT_EQ(listed("glob '" + tree.root() + "' '**'", "paths"), tree.files());
}

// maxDepth counts folders below the root: 0 lists only the root's own files, and the largest
// 64-bit value lists all four.
TEST(FsDiscover, DepthLimit) {
    TempDir dir;
    dir.write("top.txt", "");
    dir.write("one/a.txt", "");
    dir.write("one/two/b.txt", "");
    dir.write("one/two/three/c.txt", "");
    struct Case {
        const char* options;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"maxDepth":0})", {"top.txt"}},
        {R"({"maxDepth":1})", {"one/a.txt", "top.txt"}},
        {R"({"maxDepth":2})", {"one/a.txt", "one/two/b.txt", "top.txt"}},
        {R"({"maxDepth":18446744073709551615})",
         {"one/a.txt", "one/two/b.txt", "one/two/three/c.txt", "top.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(discover(dir.path(), c.options).paths, c.expected);
        EXPECT_EQ(glob(dir.path(), "*", c.options).paths, c.expected);
    }
}

// Expected: .gitignore drops *.log and build/, the nested .orvikignore drops docs/secret.md, and
// the .git folder and the .git file in sub are left out while .GIT differs in case and is kept;
// hidden names and the ignore files themselves are listed.
TEST(FsDiscover, IgnoreRulesGitEntriesAndLinks) {
    TempDir dir;
    dir.write(".gitignore", "*.log\nbuild/\n");
    dir.write("keep.txt", "");
    dir.write("debug.log", "");
    dir.write("build/out.o", "");
    dir.write("docs/.orvikignore", "secret.md\n");
    dir.write("docs/secret.md", "");
    dir.write("docs/readme.md", "");
    dir.write(".git/config", "");
    dir.write("sub/.git", "gitdir: elsewhere\n");
    dir.write(".GIT/kept", "");
    dir.write(".hidden/file", "");
    ASSERT_EQ(::symlink((dir / "keep.txt").c_str(), (dir / "link.txt").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "docs").c_str(), (dir / "linkdir").c_str()), 0);

    const std::vector<std::string> honoured = {".GIT/kept",         ".gitignore",     ".hidden/file",
                                               "docs/.orvikignore", "docs/readme.md", "keep.txt"};
    // includeIgnored brings back the ignored files and the .git entries, but neither link is ever
    // listed.
    const std::vector<std::string> everything = {
        ".GIT/kept",         ".git/config",    ".gitignore",     ".hidden/file", "build/out.o", "debug.log",
        "docs/.orvikignore", "docs/readme.md", "docs/secret.md", "keep.txt",     "sub/.git"};
    EXPECT_EQ(discover(dir.path(), R"({"threads":2})").paths, honoured);
    EXPECT_EQ(glob(dir.path(), "*").paths, honoured);
    EXPECT_EQ(discover(dir.path(), R"({"includeIgnored":true})").paths, everything);
    EXPECT_EQ(glob(dir.path(), "*", R"({"includeIgnored":true})").paths, everything);
}

TEST(FsDiscover, GlobPatterns) {
    TempDir dir;
    dir.write("src/main.rs", "");
    dir.write("src/lib/util.rs", "");
    dir.write("a.rs", "");
    dir.write("docs/readme.md", "");
    dir.write("notes.md", "");
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    };
    // The backslash pattern acts as a separator here; matching is case-sensitive, and "*" crosses
    // "/", so "*.md" also finds docs/readme.md.
    const std::vector<Case> cases = {
        {"src\\*.rs", {"src/lib/util.rs", "src/main.rs"}},
        {"*.RS", {}},
        {"*.md", {"docs/readme.md", "notes.md"}},
        {"?.rs", {"a.rs"}},
        {"{a,src/main}.rs", {"a.rs", "src/main.rs"}},
        {"[ab].rs", {"a.rs"}},
        {"src/main.rs", {"src/main.rs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Listing g = glob(dir.path(), c.pattern);
        ASSERT_EQ(g.rc, 0);
        EXPECT_EQ(g.paths, c.expected);
        EXPECT_FALSE(g.truncated);
        EXPECT_EQ(g.reason, std::nullopt);
    }
    // An unclosed bracket and a brace group with an empty alternative are refused.
    for (const char* bad : {"[ab", "{a,}.rs", "{,b}"}) EXPECT_EQ(glob(dir.path(), bad).rc, -1) << bad;
}

TEST(FsDiscover, GlobStarStarComponentsMatchZeroOrMoreFolders) {
    TempDir dir;
    for (const char* f : {"a.rs", "src/main.rs", "src/lib.rs", "src/a/main.rs", "src/a/b/main.rs",
                          "src/a/b/c.rs", "docs/x.md", "top.md", "srcx/main.rs", "xsrc/main.rs"})
        dir.write(f, "");
    const std::vector<std::string> under_src = {"src/a/b/c.rs", "src/a/b/main.rs", "src/a/main.rs",
                                                "src/lib.rs", "src/main.rs"};
    const std::vector<std::string> src_mains = {"src/a/b/main.rs", "src/a/main.rs", "src/main.rs"};
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
        // Whether `rg --files -g` lists the same: its "*" stops at "/" and a
        // backslash escapes, so rows that differ only there are ours alone.
        bool as_peer;
    };
    const std::vector<Case> cases = {
        {"**/*.rs",
         {"a.rs", "src/a/b/c.rs", "src/a/b/main.rs", "src/a/main.rs", "src/lib.rs", "src/main.rs",
          "srcx/main.rs", "xsrc/main.rs"},
         true},
        {"**/a.rs", {"a.rs"}, true},
        {"src/**/main.rs", src_mains, true},
        {"src/**/**/main.rs", src_mains, true},
        {"src/**", under_src, true},
        {"**",
         {"a.rs", "docs/x.md", "src/a/b/c.rs", "src/a/b/main.rs", "src/a/main.rs", "src/lib.rs",
          "src/main.rs", "srcx/main.rs", "top.md", "xsrc/main.rs"},
         true},
        {"**/src/main.rs", {"src/main.rs"}, true},
        {"src/**/b/*.rs", {"src/a/b/c.rs", "src/a/b/main.rs"}, true},
        {"**/b/**", {"src/a/b/c.rs", "src/a/b/main.rs"}, true},
        {"{**/a.rs,docs/**}", {"a.rs", "docs/x.md"}, true},
        {"src/{**/main.rs,lib.rs}", {"src/a/b/main.rs", "src/a/main.rs", "src/lib.rs", "src/main.rs"}, true},
        // Not a whole component: any text, "/" included, but never zero folders.
        {"***/a.rs", {}, true},
        {"src**/main.rs", {"src/a/b/main.rs", "src/a/main.rs", "src/main.rs", "srcx/main.rs"}, false},
        {"src\\**\\main.rs", src_mains, false},
    };
    // The comparison with rg runs only when the shell finds it; otherwise only the expected lists
    // are checked.
    const bool have_peer =
        command_lines("command -v rg >/dev/null 2>&1 && echo yes").value_or(std::vector<std::string>{}) ==
        std::vector<std::string>{"yes"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Listing g = glob(dir.path(), c.pattern);
        ASSERT_EQ(g.rc, 0);
        EXPECT_EQ(g.paths, c.expected);
        if (c.as_peer && have_peer) {
            // --no-ignore and --hidden make rg list every file in the tree.
            const auto listed = command_lines("cd '" + dir.path() +
                                              "' && rg --files --no-ignore --hidden -g '" + c.pattern + "'");
            ASSERT_TRUE(listed.has_value());
            EXPECT_EQ(*listed, c.expected) << "rg --files -g lists otherwise";
        }
    }
}

TEST(FsDiscover, RefusesBadArguments) {
    TempDir dir;
    const std::string file = dir.write("f.txt", "");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "rootlink").c_str()), 0);
    // A root that is a file, missing, a link or empty is refused by both exports.
    for (const std::string& root : {file, dir / "missing", dir / "rootlink", std::string("")}) {
        EXPECT_EQ(discover(root, "").rc, -1) << root;
        EXPECT_EQ(glob(root, "*").rc, -1) << root;
    }
    for (const char* opts : {"{", "{\"maxItems\":-1}", "{\"threads\":\"2\"}",
                             "{\"maxDepth\":1,\"maxDepth\":2}", "[64,1,1,false,null,7]", "true"}) {
        EXPECT_EQ(discover(dir.path(), opts).rc, -1) << opts;
        EXPECT_EQ(glob(dir.path(), "*", opts).rc, -1) << opts;
    }
    char* out = nullptr;
    EXPECT_EQ(Lib::get().discover(nullptr, nullptr, nullptr, &out), -1);
    // A root that ends inside a UTF-8 sequence is refused.
    EXPECT_EQ(Lib::get().discover("\xc3", nullptr, nullptr, &out), -1);
    EXPECT_EQ(Lib::get().glob(dir.path().c_str(), nullptr, nullptr, nullptr, &out), -1);
    EXPECT_EQ(Lib::get().discover(dir.path().c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Lib::get().glob(dir.path().c_str(), "*", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    // Null, blank and array-form options are read; a root reached through a
    // link above it is accepted.
    EXPECT_EQ(Lib::get().discover(dir.path().c_str(), nullptr, nullptr, &out), 0);
    Lib::get().free(out);
    EXPECT_EQ(discover(dir.path(), "  \n").paths.size(), 1u);
    // The two-element array form is read, and here gives a FILE_BUDGET reason.
    EXPECT_EQ(discover(dir.path(), "[64,0]").reason, "FILE_BUDGET");
    EXPECT_EQ(discover(dir / "rootlink/.", "").paths.size(), 1u);
    // An outsized thread count is served, not turned into a failure.
    EXPECT_EQ(discover(dir.path(), R"({"threads":1000000})").paths.size(), 1u);
}

// A tree wide and deep enough that the walk needs many folders and threads.
class FsDiscoverBigTree : public ::testing::Test {
protected:
    // Builds 20 × 10 × 25 = 5000 files plus a 40-level chain with one file per level, 5040 in all,
    // once for every test in the suite; all_ is sorted to match the listing order.
    static void SetUpTestSuite() {
        tree_ = new TempDir();
        for (int top = 0; top < 20; ++top) {
            for (int mid = 0; mid < 10; ++mid) {
                for (int f = 0; f < 25; ++f) {
                    const std::string rel = "d" + std::to_string(top) + "/m" + std::to_string(mid) + "/f" +
                                            std::to_string(f) + ".txt";
                    tree_->write(rel, "");
                    all_->push_back(rel);
                }
            }
        }
        // One deep chain, the case a split by top-level folder handles badly.
        std::string deep = "deep";
        for (int level = 0; level < 40; ++level) {
            deep += "/l" + std::to_string(level);
            const std::string rel = deep + "/x.txt";
            tree_->write(rel, "");
            all_->push_back(rel);
        }
        std::sort(all_->begin(), all_->end());
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }
    static TempDir* tree_;
    static std::vector<std::string>* all_;
};
TempDir* FsDiscoverBigTree::tree_ = nullptr;
std::vector<std::string>* FsDiscoverBigTree::all_ = new std::vector<std::string>();

TEST_F(FsDiscoverBigTree, EveryFileOnceWhateverTheThreads) {
    // Thread counts of 0 and null are accepted and must give the same full listing as explicit
    // counts.
    for (const char* threads : {"1", "2", "8", "0", "null", "64"}) {
        SCOPED_TRACE(threads);
        const Listing d = discover(tree_->path(), std::string(R"({"threads":)") + threads + "}");
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.paths, *all_);
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(d.inaccessible, 0u);
    }
    EXPECT_EQ(glob(tree_->path(), "*").paths, *all_);
}

TEST_F(FsDiscoverBigTree, ParallelBudgetListsExactlyMaxItems) {
    // Repeated because the order in which parallel workers reach files differs between runs; each
    // time exactly 1000 distinct files from the tree must be listed, in order.
    for (int round = 0; round < 5; ++round) {
        const Listing d = discover(tree_->path(), R"({"maxItems":1000,"threads":8})");
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.paths.size(), 1000u);
        EXPECT_EQ(d.reason, "FILE_BUDGET");
        EXPECT_TRUE(std::is_sorted(d.paths.begin(), d.paths.end()));
        EXPECT_EQ(std::set<std::string>(d.paths.begin(), d.paths.end()).size(), 1000u);
        EXPECT_TRUE(std::includes(all_->begin(), all_->end(), d.paths.begin(), d.paths.end()));
    }
    // Exactly as many files as the budget ends normally.
    const Listing exact = discover(tree_->path(), R"({"maxItems":)" + std::to_string(all_->size()) + "}");
    EXPECT_EQ(exact.paths.size(), all_->size());
    EXPECT_EQ(exact.reason, std::nullopt);
}

// One entry in /proc/self/task per thread of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(FsDiscoverBigTree, CancelDuringTheWalkStopsEveryThread) {
    // The byte is set once the walk threads exist, so the walk is under way.
    std::atomic<std::uint8_t> cancel{0};
    // The setter waits until the count goes above this, meaning the walk has started at least one
    // thread of its own, and only then sets the byte.
    const std::size_t before = thread_count() + 1;  // + the setter itself
    std::thread setter([&] {
        while (thread_count() <= before) std::this_thread::yield();
        cancel.store(1);
    });
    const Listing d =
        discover(tree_->path(), R"({"threads":4})", reinterpret_cast<const std::uint8_t*>(&cancel));
    setter.join();
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.reason, "CANCELLED");
    EXPECT_TRUE(d.truncated);
    // The walk stopped early, yet what it did list is still sorted and drawn from the tree.
    EXPECT_LT(d.paths.size(), all_->size());
    EXPECT_TRUE(std::is_sorted(d.paths.begin(), d.paths.end()));
    EXPECT_TRUE(std::includes(all_->begin(), all_->end(), d.paths.begin(), d.paths.end()));
}

TEST_F(FsDiscoverBigTree, TimeBudgetStopsTheWalk) {
    // 0 counts as 1 ms, far less than listing 5000 files takes.
    const Listing d = discover(tree_->path(), R"({"maxElapsedMs":0,"threads":1})");
    ASSERT_EQ(d.rc, 0);
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.reason, "TIME_BUDGET");
    EXPECT_LT(d.paths.size(), all_->size());
    // Glob gets the same zero time budget, with its default thread count.
    const Listing g = glob(tree_->path(), "*", R"({"maxElapsedMs":0})");
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.reason, "TIME_BUDGET");
    EXPECT_LT(g.paths.size(), all_->size());
}

}  // namespace
