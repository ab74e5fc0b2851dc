// The recursive change notifier on its own: real folders, real changes.
#include "orvik/platform/change_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fs_temp_tree.h"
#include "orvik_test_wait.h"

namespace fs = std::filesystem;
using orvik::platform::ChangeKind;
using orvik::platform::ChangeNotification;
using orvik::platform::ChangeNotifier;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs_tree::ScratchDir dir{"orvik-notifier-"};
    fs::path path = dir.fs_path();
};

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Collects what the notifier reports; tests wait for a condition, never for a fixed time.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<ChangeKind, std::string>> events;
    int errors = 0;
    std::thread::id handler_thread;
    std::mutex gate;  // held by a test to stall the handler

    void operator()(const ChangeNotification& n) {
        std::lock_guard g(gate);
        std::lock_guard l(m);
        handler_thread = std::this_thread::get_id();
        if (n.error) ++errors;
        for (auto& p : n.paths) events.emplace_back(n.kind, p);
        cv.notify_all();
    }
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, orvik::test_support::patience(limit), [&] { return pred(); });
    }
    bool saw(ChangeKind k, const fs::path& p) {
        for (auto& [kind, path] : events)
            if (kind == k && path == p.string()) return true;
        return false;
    }
    bool saw_path(const fs::path& p) {
        for (auto& e : events)
            if (e.second == p.string()) return true;
        return false;
    }
    // Writes a marker below root and waits for it, so that all that came
    // before has been reported; then no reported path may contain name.
    void expect_unreported(const fs::path& root, std::string_view name) {
        write_file(root / "marker", "m");
        ASSERT_TRUE(wait([&] { return saw_path(root / "marker"); }));
        std::lock_guard l(m);
        for (auto& e : events) EXPECT_EQ(e.second.find(name), std::string::npos) << e.second;
    }
};

std::unique_ptr<ChangeNotifier> start(Recorder& r, const fs::path& root) {
    auto n = ChangeNotifier::create([&r](const ChangeNotification& c) { r(c); });
    EXPECT_TRUE(n);
    if (n) { EXPECT_TRUE(n->watch_recursive(root.string())); }
    return n;
}

}  // namespace

TEST(FsWatchNotifier, ReportsCreateModifyRemoveBelowTheRootOnItsOwnThread) {
    TempDir t;
    fs::create_directories(t.path / "sub" / "deep");
    Recorder r;
    auto n = start(r, t.path);

    write_file(t.path / "sub" / "deep" / "a.txt", "x");
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Create, t.path / "sub/deep/a.txt"); }));
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Modify, t.path / "sub/deep/a.txt"); }));
    fs::rename(t.path / "sub/deep/a.txt", t.path / "b.txt");
    ASSERT_TRUE(r.wait([&] {
        return r.saw(ChangeKind::Modify, t.path / "sub/deep/a.txt") &&
               r.saw(ChangeKind::Modify, t.path / "b.txt");
    }));
    fs::remove(t.path / "b.txt");
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Remove, t.path / "b.txt"); }));
    std::lock_guard l(r.m);
    EXPECT_NE(r.handler_thread, std::this_thread::get_id());
    EXPECT_EQ(r.errors, 0);
}

TEST(FsWatchNotifier, WatchesFoldersCreatedOrMovedInLater) {
    TempDir t;
    TempDir outside;
    fs::create_directories(outside.path / "tree" / "x" / "y");
    write_file(outside.path / "tree" / "x" / "y" / "old.txt", "old");
    Recorder r;
    auto n = start(r, t.path);

    // Made faster than the notifier can add each folder's watch: what is
    // already there is reported as created.
    fs::create_directories(t.path / "a" / "b" / "c");
    write_file(t.path / "a" / "b" / "c" / "f.txt", "1");
    ASSERT_TRUE(r.wait([&] { return r.saw_path(t.path / "a/b/c/f.txt"); }));

    fs::rename(outside.path / "tree", t.path / "moved");
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Create, t.path / "moved/x/y/old.txt"); }));
    // The moved-in folders are watched now.
    write_file(t.path / "moved" / "x" / "y" / "new.txt", "n");
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Create, t.path / "moved/x/y/new.txt"); }));

    // A folder moved out is no longer watched; a later change under it is not seen.
    fs::rename(t.path / "moved", outside.path / "back");
    ASSERT_TRUE(r.wait([&] { return r.saw(ChangeKind::Modify, t.path / "moved"); }));
    write_file(outside.path / "back" / "x" / "late.txt", "l");
    r.expect_unreported(t.path, "late.txt");
}

TEST(FsWatchNotifier, DoesNotFollowLinks) {
    TempDir t;
    TempDir outside;
    fs::create_directory_symlink(outside.path, t.path / "link");
    Recorder r;
    auto n = start(r, t.path);
    write_file(outside.path / "hidden.txt", "h");
    r.expect_unreported(t.path, "hidden.txt");
}

TEST(FsWatchNotifier, QueueOverflowIsReportedAsAnErrorAndWatchingGoesOn) {
    TempDir t;
    Recorder r;
    auto n = start(r, t.path);
    int a = ::open((t.path / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int b = ::open((t.path / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        // Stall the handler so that the kernel queue fills; alternating files
        // keeps the kernel from merging equal events.
        std::unique_lock stall(r.gate);
        int max_queued = 16384;
        std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
        for (int i = 0; i < max_queued + 100000; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
    ASSERT_TRUE(r.wait([&] { return r.errors > 0; }, 20000ms));
    write_file(t.path / "after", "z");
    ASSERT_TRUE(r.wait([&] { return r.saw_path(t.path / "after"); }));
}

TEST(FsWatchNotifier, RefusesAMissingRootOrASecondRoot) {
    TempDir t;
    Recorder r;
    auto n = ChangeNotifier::create([&r](const ChangeNotification& c) { r(c); });
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->watch_recursive((t.path / "missing").string()));
    write_file(t.path / "file", "f");
    EXPECT_FALSE(n->watch_recursive((t.path / "file").string()));
    EXPECT_TRUE(n->watch_recursive(t.path.string()));
    EXPECT_FALSE(n->watch_recursive(t.path.string()));
}

TEST(FsWatchNotifier, DestroyingItEndsTheThreadPromptlyWhileEventsFlow) {
    TempDir t;
    // Calls of the handler after its notifier was released; changes keep
    // coming after each release, so a thread left running would see them.
    std::atomic<bool> released{false};
    std::atomic<int> late{0};
    for (int round = 0; round < 20; ++round) {
        released = false;
        auto n = ChangeNotifier::create([&](const ChangeNotification&) {
            if (released) ++late;
        });
        ASSERT_TRUE(n);
        ASSERT_TRUE(n->watch_recursive(t.path.string()));
        write_file(t.path / ("f" + std::to_string(round)), "x");
        n.reset();  // must neither hang nor call the handler afterwards
        released = true;
        write_file(t.path / ("g" + std::to_string(round)), "x");
    }
    // A notifier started last reports its changes; by then the earlier ones
    // had every chance to report theirs.
    Recorder r;
    auto barrier = start(r, t.path);
    write_file(t.path / "h", "x");
    ASSERT_TRUE(r.wait([&] { return r.saw_path(t.path / "h"); }));
    EXPECT_EQ(late.load(), 0);
}

TEST(FsWatchNotifier, RefusedFoldersAreNotWatchedButTheirOwnChangesAreSeen) {
    TempDir t;
    fs::create_directories(t.path / "skip" / "inner");
    fs::create_directories(t.path / "keep");
    Recorder r;
    auto n = ChangeNotifier::create([&r](const ChangeNotification& c) { r(c); });
    ASSERT_TRUE(n);
    const std::string skip_prefix = (t.path / "skip").string();
    std::atomic<int> asked{0};
    ASSERT_TRUE(n->watch_recursive(t.path.string(), [&](const std::string& folder) {
        ++asked;
        return folder.rfind(skip_prefix, 0) != 0;  // refuses "skip", "skip2", ...
    }));
    EXPECT_EQ(asked.load(), 2);  // the root is not asked; "inner" is never reached
    write_file(t.path / "skip" / "inner" / "a", "x");
    write_file(t.path / "skip" / "b", "x");
    fs::create_directories(t.path / "skip2" / "deep");
    write_file(t.path / "skip2" / "deep" / "c", "x");
    write_file(t.path / "keep" / "d", "x");
    ASSERT_TRUE(r.wait([&] { return r.saw_path(t.path / "keep/d"); }));
    std::lock_guard l(r.m);
    EXPECT_TRUE(r.saw(ChangeKind::Create, t.path / "skip2"));
    for (auto& e : r.events) {
        EXPECT_NE(e.second, (t.path / "skip/inner/a").string());
        EXPECT_NE(e.second, (t.path / "skip/b").string());
        EXPECT_EQ(e.second.find("skip2/"), std::string::npos) << e.second;
    }
}
