// Many threads calling every export of the library at once. Each result must
// equal what the same call gives alone; watches shared between threads must
// lose no change and hand out distinct handles. Run under the sanitizers,
// this also shows that the calls share no unguarded state and leak nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "fs_batch_library.h"
#include "orvik_test_wait.h"

using namespace orvik_test;
using namespace std::chrono_literals;

namespace {

// 12 threads times 12 rounds give 144 watches of their own, and with the shared one 145 distinct
// handles are expected at the end.
constexpr int THREADS = 12;
constexpr int ROUNDS = 12;

void make_workspace(const fs::path& root) {
    write_file(root / ".gitignore", "*.log\n");
    for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 10; ++f) {
            std::string body;
            for (int l = 0; l < 60; ++l)
                body += "line " + std::to_string(l) + (l % 7 == 0 ? " needle\n" : "\n");
            write_file(root / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"), body);
        }
        write_file(root / ("dir" + std::to_string(d)) / "noise.log", "needle\n");
    }
    write_file(root / "left.txt", "a\nb\nc\nd\n");
    write_file(root / "right.txt", "a\nB\nc\nd\ne\n");
    fs::create_directories(root / "churn");
}

// The request names the ten files of dir1, even numbers as TEXT and odd ones as CODE, under a cap
// of 1 << 20, which is 1 MiB.
std::string batch_request(const fs::path& root) {
    orvik::json::Writer w;
    w.begin_object().key("root").string(root.string()).key("files").begin_array();
    for (int f = 0; f < 10; ++f) {
        w.begin_object().key("path").string("dir1/file" + std::to_string(f) + ".txt");
        w.key("mode").string(f % 2 ? "CODE" : "TEXT").end_object();
    }
    w.end_array().key("maxFileBytes").u64(1 << 20).end_object();
    return w.take();
}

// Each call with its arguments; nullopt when the library lacks the export.
struct Calls {
    const FsLibrary& lib;
    std::string root, left, right, request;

    // which selects an export from 0 to 4. An export whose pointer is null, or a number out of
    // range, gives nullopt. Any nonzero return gives "failed", which can never equal a JSON
    // result, and the out text is taken only on success.
    std::optional<std::string> run(int which, const std::uint8_t* cancel = nullptr) const {
        char* out = nullptr;
        std::int32_t rc = -1;
        switch (which) {
            case 0:
                if (!lib.search) return std::nullopt;
                rc = lib.search(root.c_str(), "needle", "{\"contextLines\":1}", cancel, &out);
                break;
            case 1:
                if (!lib.discover) return std::nullopt;
                rc = lib.discover(root.c_str(), "{\"threads\":2}", cancel, &out);
                break;
            case 2:
                if (!lib.glob) return std::nullopt;
                rc = lib.glob(root.c_str(), "**/*.txt", nullptr, cancel, &out);
                break;
            case 3:
                if (!lib.diff) return std::nullopt;
                rc = lib.diff(left.c_str(), right.c_str(), nullptr, &out);
                break;
            case 4: rc = lib.prepare_batch(request.c_str(), cancel, &out); break;
            default: return std::nullopt;
        }
        if (rc != 0) return "failed";
        return lib.take(out);
    }
};
constexpr int CALL_KINDS = 5;

// Results whose order the library does not fix (the parallel walk) compare as sorted lines.
std::string normalised(int which, const std::string& text) {
    // Only discover (1) and glob (2) are reordered. Discover lists objects, re-encoded as
    // relativePath followed by sizeBytes, and glob lists strings. Sorting the encoded entries
    // makes ["b","a"] and ["a","b"] both become "\"a\"\n\"b\"\n".
    if (which != 1 && which != 2) return text;
    auto v = parse_json(text);
    const auto* list = member(v, which == 1 ? "items" : "paths");
    std::vector<std::string> entries;
    for (const auto& item : list->items) {
        orvik::json::Writer w;
        if (item.is_string()) {
            w.string(item.str);
        } else {
            w.string(member(item, "relativePath")->str).u64(member(item, "sizeBytes")->u64);
        }
        entries.push_back(w.take());
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (auto& e : entries) out += e + "\n";
    return out;
}

}  // namespace

TEST(FsConcurrency, EveryExportFromManyThreadsAtOnce) {
    TempDir t;
    make_workspace(t.path);
    auto& lib = FsLibrary::get();
    const Calls calls{lib, t.path.string(), (t / "left.txt").string(), (t / "right.txt").string(),
                      batch_request(t.path)};

    // What each call gives alone.
    std::vector<std::optional<std::string>> expected(CALL_KINDS);
    // The baselines are taken on one thread, before the watch, writer or canceller exist. The test
    // aborts if any export is absent or fails alone.
    for (int k = 0; k < CALL_KINDS; ++k) {
        auto r = calls.run(k);
        ASSERT_TRUE(r.has_value()) << "the library lacks export " << k;
        ASSERT_NE(*r, "failed") << "call " << k;
        expected[k] = normalised(k, *r);
    }

    // One watch shared by every thread, fed by a writer.
    std::uint64_t shared_watch = 0;
    ASSERT_EQ(lib.watch_start(t.path.c_str(), nullptr, &shared_watch), 0);
    std::mutex seen_lock;
    std::set<std::string> seen;
    std::set<std::uint64_t> handles{shared_watch};
    std::atomic<int> mismatches{0};
    std::atomic<bool> working{true};
    // cancel is a plain byte that the library reads through a pointer. The canceller touches it
    // only with __atomic builtins.
    std::uint8_t cancel = 0;

    // The 200 folders c0 to c199 appear under churn, and the shared watch, rooted one level up,
    // should report each as churn/cN.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) fs::create_directory(t / "churn" / ("c" + std::to_string(i)));
    });
    std::thread canceller([&] {
        while (working) {
            // XOR with 1 toggles the byte between 0 and 1 on every pass. Relaxed order is enough
            // because only the value is read, and it orders no other data.
            __atomic_store_n(&cancel,
                             static_cast<std::uint8_t>(__atomic_load_n(&cancel, __ATOMIC_RELAXED) ^ 1),
                             __ATOMIC_RELAXED);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < THREADS; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < ROUNDS; ++round) {
                // The kind (w + round) % 5 makes threads in the same round call different exports.
                // Over 12 rounds each worker runs every kind at least twice (3, 3, 2, 2, 2).
                const int k = (w + round) % CALL_KINDS;
                auto r = calls.run(k);
                if (r && normalised(k, *r) != *expected[k]) ++mismatches;

                // A batch under a cancel byte that flips meanwhile: every file
                // is either prepared as alone or cancelled, and the flag agrees.
                if (auto b = calls.run(4, &cancel)) {
                    auto v = parse_json(*b);
                    bool any_cancelled = false;
                    for (const auto& f : member(v, "files")->items) {
                        const auto& status = member(f, "status")->str;
                        any_cancelled |= status == "CANCELLED";
                        if (status != "CANCELLED" && status != "READY") ++mismatches;
                    }
                    if (member(v, "cancelled")->boolean != any_cancelled) ++mismatches;
                }

                // A watch of its own, and a poll of the shared one.
                std::uint64_t own = 0;
                // The worker's own watch is polled with a zero timeout and then stopped. Its
                // handle is inserted only after the stop, so a handle handed out twice, even after
                // a stop, shows up as a duplicate.
                if (lib.watch_start((t / "churn").c_str(), "{}", &own) == 0) {
                    char* out = nullptr;
                    if (lib.watch_poll(own, 0, &out) == 0) {
                        lib.free_text(out);
                    } else {
                        ++mismatches;
                    }
                    if (lib.watch_stop(own) != 0) ++mismatches;
                    std::lock_guard l(seen_lock);
                    if (!handles.insert(own).second) ++mismatches;
                } else {
                    ++mismatches;
                }
                char* out = nullptr;
                // A failed poll of the shared watch skips the rest of the round, so its events and
                // the panic-guard check are left out for that round.
                if (lib.watch_poll(shared_watch, 5, &out) != 0) {
                    ++mismatches;
                    continue;
                }
                auto v = parse_json(lib.take(out));
                // seen and handles are shared by all workers, so every insert into them is made
                // under seen_lock.
                std::lock_guard l(seen_lock);
                for (const auto& e : member(v, "events")->items) seen.insert(member(e, "relativePath")->str);
                // The free_text call with null and the panic guard are run once per round under
                // full load. The guard is optional, but when present, panic_guard(0) must return
                // 0.
                lib.free_text(nullptr);
                if (lib.panic_guard && lib.panic_guard(0) != 0) ++mismatches;
            }
        });
    }
    for (auto& w : workers) w.join();
    // The canceller is stopped only after every worker has joined, so the byte keeps flipping
    // during every batch call.
    working = false;
    writer.join();
    canceller.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Whatever the workers did not take is still pending: no change is lost.
    auto deadline = std::chrono::steady_clock::now() + orvik::test_support::patience(10s);
    auto all_seen = [&] {
        for (int i = 0; i < 200; ++i)
            if (!seen.count("churn/c" + std::to_string(i))) return false;
        return true;
    };
    // Events the workers did not drain are collected here in polls of up to 500 each, until all
    // 200 paths are seen or the deadline passes.
    while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
        char* out = nullptr;
        ASSERT_EQ(lib.watch_poll(shared_watch, 500, &out), 0);
        auto v = parse_json(lib.take(out));
        for (const auto& e : member(v, "events")->items) seen.insert(member(e, "relativePath")->str);
    }
    EXPECT_TRUE(all_seen());
    EXPECT_EQ(handles.size(), 1u + THREADS * ROUNDS);
    EXPECT_EQ(lib.watch_stop(shared_watch), 0);
}

// Each of the 20 rounds starts a fresh watch and runs 6 threads. Each thread writes a file and
// polls with a timeout of 20, and threads 0, 2 and 4 also try to stop the watch.
TEST(FsConcurrency, StopRacingWithPollsOfTheSameWatch) {
    TempDir t;
    auto& lib = FsLibrary::get();
    for (int round = 0; round < 20; ++round) {
        std::uint64_t h = 0;
        ASSERT_EQ(lib.watch_start(t.path.c_str(), nullptr, &h), 0);
        std::atomic<int> stops_ok{0};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                write_file(t / ("f" + std::to_string(i)), "x");
                char* out = nullptr;
                std::int32_t rc = lib.watch_poll(h, 20, &out);
                if (rc == 0) {
                    auto v = parse_json(lib.take(out));
                    if (!member(v, "events")) ++bad;
                } else if (out != nullptr) {
                    ++bad;
                }
                if (i % 2 == 0 && lib.watch_stop(h) == 0) ++stops_ok;
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(stops_ok.load(), 1);  // exactly one stop wins
        EXPECT_EQ(bad.load(), 0);
        // After the single winning stop, any further stop of the same handle returns -1.
        EXPECT_EQ(lib.watch_stop(h), -1);
    }
}
