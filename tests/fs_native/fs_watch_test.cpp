// Change watching through the built library: real folders, real changes,
// polls bounded in time.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fs_batch_library.h"
#include "orvik_test_wait.h"

using namespace orvik_test;
using namespace std::chrono_literals;

namespace {

// Holds a watch's handler inside a file-system call: the library resolves
// each changed path with realpath, which this program defines over libc's
// (exported for the library to bind to), and a path that holds STALL_NAME
// waits there while the stall is armed.
constexpr const char* STALL_NAME = "stall-in-handler";
struct Stall {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false;
    bool held = false;  // a handler is waiting in realpath
};
Stall& stall() {
    static Stall s;
    return s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* realpath(const char* path, char* resolved) {
    using RealpathFn = char* (*)(const char*, char*);
    static const auto next = reinterpret_cast<RealpathFn>(dlsym(RTLD_NEXT, "realpath"));
    if (path != nullptr && std::strstr(path, STALL_NAME) != nullptr) {
        Stall& s = stall();
        std::unique_lock l(s.m);
        if (s.armed) {
            s.held = true;
            s.cv.notify_all();
            s.cv.wait(l, [&] { return !s.armed; });
            s.held = false;
        }
    }
    return next(path, resolved);
}

namespace {

struct Event {
    std::string path, kind;
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) { return o << e.kind << " " << e.path; }

struct Poll {
    std::int32_t status = -1;
    std::vector<Event> events;
    bool overflow = false;
    std::string text;
};

Poll poll(std::uint64_t handle, std::uint64_t wait_ms) {
    auto& lib = FsLibrary::get();
    char* out = nullptr;
    Poll p;
    p.status = lib.watch_poll(handle, wait_ms, &out);
    if (p.status != 0) return p;
    p.text = lib.take(out);
    auto v = parse_json(p.text);
    for (const auto& e : member(v, "events")->items)
        p.events.push_back({member(e, "relativePath")->str, member(e, "kind")->str});
    p.overflow = member(v, "overflow")->boolean;
    return p;
}

std::uint64_t start(const fs::path& root, const char* options = nullptr) {
    std::uint64_t h = 0;
    EXPECT_EQ(FsLibrary::get().watch_start(root.c_str(), options, &h), 0);
    return h;
}

bool has_path(const std::vector<Event>& events, const std::string& path) {
    return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.path == path; });
}

// Polls until `path` has been reported, gathering every event on the way.
std::vector<Event> poll_until(std::uint64_t handle, const std::string& path,
                              std::chrono::milliseconds limit = 10s) {
    std::vector<Event> all;
    auto deadline = std::chrono::steady_clock::now() + orvik::test_support::patience(limit);
    while (!has_path(all, path) && std::chrono::steady_clock::now() < deadline) {
        Poll p = poll(handle, 1000);
        EXPECT_EQ(p.status, 0);
        all.insert(all.end(), p.events.begin(), p.events.end());
    }
    EXPECT_TRUE(has_path(all, path)) << "never reported: " << path;
    return all;
}

// Runs the changes, then makes a marker folder; returns what one poll of
// `handle` gives once that poll holds the marker, which (events arriving in
// order) means it holds everything the changes caused. A second watch on the
// root serves as the barrier: once it has seen the marker, the first watch's
// thread has had the same time to take it in. Retries with fresh names when
// the first watch was still caught half-way, giving its thread a little more
// time after the barrier each round (a loaded machine can run it late).
std::vector<Event> one_poll_of(std::uint64_t handle, const fs::path& root,
                               const std::function<void(const std::string& tag)>& changes) {
    std::uint64_t barrier = 0;
    EXPECT_EQ(FsLibrary::get().watch_start(root.c_str(), "{\"includeIgnored\":true}", &barrier), 0);
    std::vector<Event> result;
    bool done = false;
    for (int round = 0; round < 10 && !done; ++round) {
        const std::string marker = "~marker" + std::to_string(round);
        changes(std::to_string(round));
        fs::create_directory(root / marker);  // one event only
        poll_until(barrier, marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * round));
        Poll p = poll(handle, 5000);
        EXPECT_EQ(p.status, 0);
        if (has_path(p.events, marker)) {
            for (auto& e : p.events)
                if (e.path != marker) result.push_back(e);
            done = true;
        } else {
            poll_until(handle, marker);
        }
    }
    EXPECT_TRUE(done) << "no round was seen in one poll";
    FsLibrary::get().watch_stop(barrier);
    return result;
}

}  // namespace

TEST(FsWatch, LatestKindWinsAndEventsComeOrderedByBytes) {
    TempDir t;
    write_file(t / "pre0.txt", "old");
    write_file(t / "pre1.txt", "old");
    write_file(t / "pre2.txt", "old");
    write_file(t / "pre3.txt", "old");
    write_file(t / "pre4.txt", "old");
    fs::create_directory(t / "sub");
    std::uint64_t h = start(t.path);
    std::string tag;
    auto events = one_poll_of(h, t.path, [&](const std::string& r) {
        tag = r;
        write_file(t / ("b" + r + ".txt"), "created and edited");  // create, then modify
        write_file(t / ("c" + r + ".txt"), "x");
        fs::remove(t / ("c" + r + ".txt"));    // create, then delete
        fs::remove(t / ("pre" + r + ".txt"));  // never reported before
        write_file(t / ("\u00e9" + r), "x");
        fs::create_directory(t / ("Z" + r));
        write_file(t / "sub" / ("d" + r), "x");
    });
    const std::vector<Event> expected = {
        {"Z" + tag, "CREATE"},          {"b" + tag + ".txt", "MODIFY"},
        {"c" + tag + ".txt", "DELETE"}, {"pre" + tag + ".txt", "DELETE"},
        {"sub/d" + tag, "MODIFY"},      {"\u00e9" + tag, "MODIFY"},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(FsLibrary::get().watch_stop(h), 0);
}

TEST(FsWatch, FoldersMadeLaterAreWatchedAndRenamesAreModifications) {
    TempDir t;
    std::uint64_t h = start(t.path);
    fs::create_directories(t / "new" / "deeper");
    write_file(t / "new" / "deeper" / "f.txt", "1");
    auto all = poll_until(h, "new/deeper/f.txt");
    EXPECT_TRUE(has_path(all, "new"));
    EXPECT_TRUE(has_path(all, "new/deeper"));
    // A file made in the new folder later is seen too.
    write_file(t / "new" / "deeper" / "g.txt", "2");
    poll_until(h, "new/deeper/g.txt");

    for (int r = 0; r < 5; ++r) write_file(t / ("src" + std::to_string(r)), "x");
    fs::create_directory(t / "ready");
    poll_until(h, "ready");
    std::string tag;
    auto events = one_poll_of(h, t.path, [&](const std::string& r) {
        tag = r;
        fs::rename(t / ("src" + r), t / "new" / ("dst" + r));
    });
    const std::vector<Event> expected = {{"new/dst" + tag, "MODIFY"}, {"src" + tag, "MODIFY"}};
    EXPECT_EQ(events, expected);
    FsLibrary::get().watch_stop(h);
}

TEST(FsWatch, RootIgnoreFilesAndTheRootGitFolder) {
    TempDir t;
    write_file(t / ".gitignore", "*.log\nbuild/\n!keep.log\n");
    write_file(t / ".orvikignore", "keep.log\nsecret*\n");
    write_file(t / "sub" / ".gitignore", "*.tmp\n");
    fs::create_directories(t / ".git");
    fs::create_directories(t / "nested" / ".git");
    fs::create_directories(t / "build");
    std::uint64_t plain = start(t.path);
    std::uint64_t all = start(t.path, "{\"includeIgnored\":true}");
    ASSERT_NE(plain, all);

    // Later edits to the root's ignore files do not change a running watch.
    write_file(t / ".gitignore", "*.log\nbuild/\n!keep.log\n*.txt\n");
    write_file(t / "app.log", "x");
    write_file(t / "keep.log", "x");  // .orvikignore ranks above the whitelist
    write_file(t / "secret.key", "x");
    write_file(t / "build" / "out.o", "x");  // below an ignored folder
    write_file(t / "build2" / "x.log", "x");
    write_file(t / ".git" / "HEAD", "x");
    write_file(t / "sub" / "a.tmp", "x");  // only a subfolder's file ignores it
    write_file(t / "nested" / ".git" / "config", "x");
    write_file(t / "notes.txt", "x");
    write_file(t / "zz-end", "x");

    std::set<std::string> seen;
    for (auto& e : poll_until(plain, "zz-end")) seen.insert(e.path);
    const std::set<std::string> expected = {".gitignore", "build2",    "nested/.git/config",
                                            "notes.txt",  "sub/a.tmp", "zz-end"};
    EXPECT_EQ(seen, expected);

    std::set<std::string> everything;
    for (auto& e : poll_until(all, "zz-end")) everything.insert(e.path);
    for (const char* p : {"app.log", "keep.log", "secret.key", "build/out.o", ".git/HEAD", "notes.txt"})
        EXPECT_TRUE(everything.count(p)) << p;
    FsLibrary::get().watch_stop(plain);
    FsLibrary::get().watch_stop(all);
}

TEST(FsWatch, LinksAreNeitherReportedNorFollowed) {
    TempDir t;
    TempDir outside;
    fs::create_directory_symlink(outside.path, t / "out");
    std::uint64_t h = start(t.path);
    write_file(outside / "far.txt", "x");
    fs::create_symlink(t / "zz-end", t / "new-link");
    write_file(t / "zz-end", "x");
    auto events = poll_until(h, "zz-end");
    for (auto& e : events) {
        EXPECT_EQ(e.path.find("far.txt"), std::string::npos) << e;
        EXPECT_NE(e.path, "new-link");
    }
    FsLibrary::get().watch_stop(h);
}

TEST(FsWatch, PollWaitsAreBounded) {
    TempDir t;
    std::uint64_t h = start(t.path);
    Poll p = poll(h, 0);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.text, "{\"events\":[],\"overflow\":false}");

    // A change wakes a waiting poll.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        fs::create_directory(t / "woke");
    });
    auto began = std::chrono::steady_clock::now();
    p = poll(h, 60000);
    writer.join();
    EXPECT_TRUE(has_path(p.events, "woke"));
    // Below the five-second cap, so the change (not the cap) ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::min<std::chrono::milliseconds>(orvik::test_support::patience(4s), 4800ms));

    // Nothing changing: the longest wait is cut to five seconds.
    while (!poll(h, 200).events.empty()) {}
    began = std::chrono::steady_clock::now();
    p = poll(h, 60000);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(p.events.empty());
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, std::min<std::chrono::milliseconds>(orvik::test_support::patience(9000ms), 50s));
    FsLibrary::get().watch_stop(h);
}

TEST(FsWatch, OverflowIsReportedOnceThenCleared) {
    TempDir t;
    // Each event costs the handler several system calls (link test, path
    // resolution) while a writer makes one; with several writers against the
    // one notifier thread the kernel queue overruns.
    std::uint64_t h = start(t.path);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            const std::string n = std::to_string(w);
            int a = ::open((t / ("a" + n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            int b = ::open((t / ("b" + n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            // Alternating files keeps the kernel from merging equal events.
            for (int i = 0; i < 50000 && a >= 0 && b >= 0; ++i)
                if (::write(i % 2 ? a : b, "x", 1) != 1) ++failures;
            if (a < 0 || b < 0) ++failures;
            ::close(a);
            ::close(b);
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);

    // Catch up with the notifier: a marker made while its queue is still
    // full is lost too, so make another until one comes through.
    bool overflowed = false;
    bool caught_up = false;
    const auto give_up = std::chrono::steady_clock::now() + orvik::test_support::patience(60s);
    for (int i = 0; !caught_up && std::chrono::steady_clock::now() < give_up; ++i) {
        const std::string marker = "caught-up" + std::to_string(i);
        fs::create_directory(t / marker);
        auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (!caught_up && std::chrono::steady_clock::now() < deadline) {
            Poll p = poll(h, 100);
            ASSERT_EQ(p.status, 0);
            overflowed |= p.overflow;
            caught_up = has_path(p.events, marker);
        }
    }
    ASSERT_TRUE(caught_up);
    EXPECT_TRUE(overflowed);
    // Reported once: with no new error the next poll says no overflow, and
    // the watch goes on reporting changes.
    EXPECT_FALSE(poll(h, 0).overflow);
    fs::create_directory(t / "still-watched");
    auto after = poll_until(h, "still-watched");
    EXPECT_EQ(after.size(), 1u);
    EXPECT_FALSE(poll(h, 0).overflow);
    FsLibrary::get().watch_stop(h);
}

TEST(FsWatch, HandlesAndFailures) {
    TempDir t;
    auto& lib = FsLibrary::get();
    write_file(t / "file", "f");
    fs::create_directory_symlink(t.path, t / "root-link");

    // The handle before the failures; handles are process-wide, so other
    // tests in this process may have taken some.
    std::uint64_t first = 0;
    ASSERT_EQ(lib.watch_start(t.path.c_str(), nullptr, &first), 0);
    EXPECT_GE(first, 1u);
    EXPECT_EQ(lib.watch_stop(first), 0);

    std::uint64_t h = 77;
    EXPECT_EQ(lib.watch_start(t.path.c_str(), nullptr, nullptr), -1);
    for (const char* bad : {"{\"includeIgnored\":1}", "{\"includeIgnored\":true,\"includeIgnored\":true}",
                            "[1,2]", "{", "true"}) {
        EXPECT_EQ(lib.watch_start(t.path.c_str(), bad, &h), -1) << bad;
    }
    EXPECT_EQ(lib.watch_start(nullptr, nullptr, &h), -1);
    EXPECT_EQ(lib.watch_start("\xff\xfe", nullptr, &h), -1);
    EXPECT_EQ(lib.watch_start((t / "missing").c_str(), nullptr, &h), -1);
    EXPECT_EQ(lib.watch_start((t / "file").c_str(), nullptr, &h), -1);
    EXPECT_EQ(lib.watch_start((t / "root-link").c_str(), nullptr, &h), -1);
    EXPECT_EQ(h, 77u);  // untouched by failures

    // Blank options and the array form are accepted; handles count the
    // successful starts one by one (the failures above took none).
    std::uint64_t h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(lib.watch_start(t.path.c_str(), "  \n", &h1), 0);
    ASSERT_EQ(lib.watch_start(t.path.c_str(), "[false]", &h2), 0);
    ASSERT_EQ(lib.watch_start((t.path / ".").c_str(), "{}", &h3), 0);
    EXPECT_EQ(h1, first + 1);
    EXPECT_EQ(h2, h1 + 1);
    EXPECT_EQ(h3, h2 + 1);

    // Both watches on one root see every change.
    write_file(t / "shared-change", "x");
    poll_until(h1, "shared-change");
    poll_until(h2, "shared-change");

    // A null out-pointer takes the pending change (a folder made: one event) and loses it.
    fs::create_directory(t / "drained");
    poll_until(h1, "drained");
    fs::create_directory(t / "lost");
    EXPECT_EQ(lib.watch_poll(h1, 5000, nullptr), -1);
    write_file(t / "after", "x");
    for (auto& e : poll_until(h1, "after")) EXPECT_NE(e.path, "lost");

    EXPECT_EQ(lib.watch_stop(h1), 0);
    EXPECT_EQ(lib.watch_stop(h1), -1);
    EXPECT_EQ(poll(h1, 0).status, -1);
    EXPECT_EQ(lib.watch_stop(h2), 0);
    EXPECT_EQ(lib.watch_stop(h3), 0);
    for (std::uint64_t never : {std::uint64_t{0}, h3 + 1000, UINT64_MAX}) {
        EXPECT_EQ(poll(never, 0).status, -1);
        EXPECT_EQ(lib.watch_stop(never), -1);
    }
    // A new watch never reuses a stopped handle.
    std::uint64_t h4 = 0;
    ASSERT_EQ(lib.watch_start(t.path.c_str(), nullptr, &h4), 0);
    EXPECT_EQ(h4, h3 + 1);
    EXPECT_EQ(lib.watch_stop(h4), 0);
}

TEST(FsWatch, AHostMayEndWithAWatchStillCollecting) {
    TempDir t;
    const std::string helper = std::string(ORVIK_TEST_SUPPORT_DIR) + "/fs_watch_exit_host";
    for (int run = 0; run < 3; ++run) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(helper.c_str(), helper.c_str(), ORVIK_FS_NATIVE_PATH, t.path.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + orvik::test_support::patience(20s);
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the host did not end";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(FsWatch, AWatchWhoseRootDisappearsStaysRegistered) {
    auto t = std::make_unique<TempDir>();
    write_file(*t / "sub" / "f", "x");
    std::uint64_t h = start(t->path);
    const fs::path root = t->path;
    t.reset();  // the whole root is removed
    ASSERT_FALSE(fs::exists(root));
    std::set<std::string> seen;
    for (Poll p = poll(h, 1000); !p.events.empty(); p = poll(h, 200)) {
        ASSERT_EQ(p.status, 0);
        for (auto& e : p.events) {
            EXPECT_EQ(e.kind, "DELETE") << e;
            seen.insert(e.path);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"sub", "sub/f"}));
    EXPECT_EQ(poll(h, 0).status, 0);
    EXPECT_EQ(FsLibrary::get().watch_stop(h), 0);
}

namespace {
// Watches held by this process's inotify instances, as the kernel lists them.
std::size_t kernel_watch_count() {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}
}  // namespace

TEST(FsWatch, IgnoredFoldersCostNoWatches) {
    TempDir t;
    write_file(t / ".gitignore", "node_modules/\n");
    for (int i = 0; i < 300; ++i)
        fs::create_directories(t / "node_modules" / ("pkg" + std::to_string(i)) / "lib");
    for (int i = 0; i < 50; ++i) fs::create_directories(t / ".git" / "objects" / std::to_string(i));
    fs::create_directories(t / "src" / "a");
    const std::size_t before = kernel_watch_count();
    std::uint64_t plain = start(t.path);
    const std::size_t plain_watches = kernel_watch_count() - before;
    EXPECT_EQ(plain_watches, 3u);  // the root, src and src/a
    std::uint64_t all = start(t.path, "{\"includeIgnored\":true}");
    EXPECT_EQ(kernel_watch_count() - before - plain_watches, 3u + 1 + 600 + 2 + 50);

    // Folders made later in an ignored folder are not watched either; the
    // results are those of a watch of everything, filtered.
    fs::create_directories(t / "node_modules" / "late" / "x");
    fs::create_directories(t / "src" / "b");
    fs::create_directory(t / "zz-end");
    std::set<std::string> seen;
    for (auto& e : poll_until(plain, "zz-end")) seen.insert(e.path);
    EXPECT_EQ(seen, (std::set<std::string>{"src/b", "zz-end"}));
    poll_until(all, "zz-end");
    FsLibrary::get().watch_stop(all);
    EXPECT_EQ(kernel_watch_count() - before, 5u);  // plain gained src/b and zz-end
    FsLibrary::get().watch_stop(plain);
}

namespace {
// Whether thread tid of this process is blocked in a futex wait (as a join is).
bool in_futex_wait(pid_t tid) {
#if defined(__x86_64__) || defined(__aarch64__)
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_futex;
#else
    (void)tid;
    return true;
#endif
}
}  // namespace

// A stop waits at most for its own watch's handler: while that handler sits
// in a slow file-system call, every other watch starts, polls and stops.
TEST(FsWatch, AStopNeverHoldsUpOtherWatches) {
    TempDir slow_root, other_root;
    auto& lib = FsLibrary::get();
    const std::uint64_t slow = start(slow_root.path);
    const std::uint64_t other = start(other_root.path);
    Stall& s = stall();
    {
        std::lock_guard l(s.m);
        s.armed = true;
    }
    auto release = [&] {
        std::lock_guard l(s.m);
        s.armed = false;
        s.cv.notify_all();
    };
    write_file(slow_root / STALL_NAME, "x");
    {
        std::unique_lock l(s.m);
        ASSERT_TRUE(s.cv.wait_for(l, orvik::test_support::patience(10s), [&] { return s.held; }))
            << "the handler never reached the file";
    }
    std::atomic<pid_t> stopper_tid{0};
    std::atomic<int> slow_stop = 1;
    std::thread stopper([&] {
        stopper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        slow_stop = lib.watch_stop(slow);
    });
    // Once the stopper waits for the handler's thread, the other calls run.
    const auto deadline = std::chrono::steady_clock::now() + orvik::test_support::patience(10s);
    while ((stopper_tid == 0 || !in_futex_wait(stopper_tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);

    // A watchdog ends the stall if these calls are held up, so that a fault
    // fails the test rather than hanging it.
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false, watchdog_fired = false;
    std::thread watchdog([&] {
        std::unique_lock l(done_m);
        if (!done_cv.wait_for(l, orvik::test_support::patience(20s), [&] { return done; })) {
            watchdog_fired = true;
            release();
        }
    });
    EXPECT_EQ(poll(other, 0).status, 0);
    std::uint64_t third = 0;
    EXPECT_EQ(lib.watch_start(other_root.path.c_str(), nullptr, &third), 0);
    write_file(other_root / "seen", "x");
    poll_until(other, "seen");
    EXPECT_EQ(lib.watch_stop(third), 0);
    EXPECT_EQ(lib.watch_stop(other), 0);
    {
        std::lock_guard l(done_m);
        done = true;
        done_cv.notify_all();
    }
    watchdog.join();
    EXPECT_FALSE(watchdog_fired) << "other watches waited on the stalled handler";
    release();
    stopper.join();
    EXPECT_EQ(slow_stop, 0);
    EXPECT_EQ(lib.watch_stop(slow), -1);
}
