// Lock-file probes and the status-file reader, on real files and real lock
// holders in other processes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lock_files.h"
#include "orvik/platform/lock_file.h"
#include "tray_test_util.h"

using namespace orvik::tray;
using namespace tray_test;

// A probe of a folder that does not exist reports every lock as held, so it reads as a stop
// request, and must not create the folder.
TEST(TrayLockFiles, MissingFolderCountsAsHeldAndCreatesNothing) {
    TempDir dir;
    const std::string missing = dir / "no-such-folder";
    for (auto name : {SUPERVISOR_LOCK_FILE, STOP_LOCK_FILE, DESKTOP_PRESENCE_LOCK_FILE})
        EXPECT_TRUE(lock_is_held(missing, name)) << name;
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(stop_requested(missing));
}

// The probe creates the lock file empty and keeps it, but must release its lock before returning,
// or the separate holder could not take it.
TEST(TrayLockFiles, ProbeCreatesMissingFileAndLeavesIt) {
    TempDir dir;
    EXPECT_FALSE(lock_is_held(dir.path(), STOP_LOCK_FILE));
    const std::string path = dir / std::string(STOP_LOCK_FILE);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    // The probe released its lock: another process can take it now.
    LockHolder holder({path});
    EXPECT_TRUE(holder.held());
}

// A lock held by another process shows as held, and neither the probe nor the release changes what
// the holder wrote in the file.
TEST(TrayLockFiles, HolderInAnotherProcessIsSeenAndFileUntouched) {
    TempDir dir;
    const std::string path = dir / std::string(DESKTOP_PRESENCE_LOCK_FILE);
    write_file(path, "owner data");
    {
        LockHolder holder({path});
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(lock_is_held(dir.path(), DESKTOP_PRESENCE_LOCK_FILE));
        EXPECT_EQ(read_file(path), "owner data");
    }
    EXPECT_FALSE(lock_is_held(dir.path(), DESKTOP_PRESENCE_LOCK_FILE));
    EXPECT_EQ(read_file(path), "owner data");
}

// A lock from try_hold_lock_file in this process shuts out the probe too; a second attempt here
// opens the file but gets a sharing violation, and resetting the descriptor frees it.
TEST(TrayLockFiles, HolderInThisProcessExcludesProbe) {
    TempDir dir;
    const std::string path = dir / std::string(SUPERVISOR_LOCK_FILE);
    LockAttempt held = try_hold_lock_file(path);
    ASSERT_EQ(held.error, SysError::None);
    EXPECT_TRUE(lock_is_held(dir.path(), SUPERVISOR_LOCK_FILE));
    LockAttempt second = try_hold_lock_file(path);
    EXPECT_TRUE(second.opened);
    EXPECT_TRUE(is_sharing_violation(second.error));
    held.fd.reset();
    EXPECT_FALSE(lock_is_held(dir.path(), SUPERVISOR_LOCK_FILE));
}

// Each probe takes the stop lock briefly; 3000 probes in each of three threads must never read
// another thread's brief hold as a stop.
TEST(TrayLockFiles, ConcurrentProbesInOneProcessNeverSeeEachOther) {
    TempDir dir;
    std::atomic<int> false_stops{0};
    auto probe = [&] {
        for (int i = 0; i < 3000; ++i)
            if (stop_requested(dir.path())) ++false_stops;
    };
    std::thread a(probe), b(probe), c(probe);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(false_stops.load(), 0);
}

// Two helper processes probe in tight loops while this one probes 3000 times; no probe here or in
// the first helper may count as a stop, yet a real holder still gets the lock and is seen, and the
// stop ends once it is gone.
TEST(TrayLockFiles, ProbesOfOtherTraysAreNoStopRequestAndARequestGetsThrough) {
    TempDir dir;
    StopProber first(dir.path()), second(dir.path());
    ASSERT_TRUE(first.probing());
    ASSERT_TRUE(second.probing());
    int false_stops = 0;
    for (int i = 0; i < 3000; ++i)
        if (stop_requested(dir.path())) ++false_stops;
    EXPECT_EQ(false_stops, 0);
    EXPECT_EQ(first.finish(), 0) << "one prober took another for a holder";
    {
        // A real request gets the lock while the probes go on, and it is seen.
        LockHolder asker({dir / std::string(STOP_LOCK_FILE)});
        ASSERT_TRUE(asker.held());
        EXPECT_TRUE(stop_requested(dir.path()));
    }
    EXPECT_FALSE(stop_requested(dir.path()));
}

// A directory or a FIFO at a lock file's name counts as held, and opening the FIFO must not hang
// the probe.
TEST(TrayLockFiles, NonRegularLockPathsCountAsHeld) {
    TempDir dir;
    fs::create_directory(dir / std::string(STOP_LOCK_FILE));
    EXPECT_TRUE(stop_requested(dir.path()));
    // A FIFO must neither block the probe nor count as free.
    ASSERT_EQ(::mkfifo((dir / std::string(DESKTOP_PRESENCE_LOCK_FILE)).c_str(), 0600), 0);
    EXPECT_TRUE(lock_is_held(dir.path(), DESKTOP_PRESENCE_LOCK_FILE));
}

// A file the process may only read still opens as a lock file, takes an exclusive lock and keeps
// its contents.
TEST(TrayLockFiles, OpenLockFileOpensExistingReadOnlyWithoutTruncating) {
    TempDir dir;
    const std::string path = dir / "x.lock";
    write_file(path, "keep");
    ::chmod(path.c_str(), 0400);
    auto fd = orvik::platform::open_lock_file(path);
    ASSERT_TRUE(fd) << static_cast<int>(fd.error());
    EXPECT_TRUE(orvik::platform::try_lock_exclusive(fd->get()));
    EXPECT_EQ(read_file(path), "keep");
}

// ---------------------------------------------------------------- status file

struct StatusCase {
    const char* name;
    std::string text;
    bool valid;
    std::uint64_t indexed = 0;
    std::optional<std::uint64_t> total;
    std::uint32_t active = 0;
    std::uint64_t updated = 0;
};

StatusCase invalid(const char* name, std::string text) {
    StatusCase c{name, std::move(text), false, 0, std::nullopt, 0, 0};
    return c;
}

class TrayStatusText : public ::testing::TestWithParam<StatusCase> {};

// Each case writes its text as the status file in a fresh folder and reads it back.
TEST_P(TrayStatusText, Parses) {
    const StatusCase& c = GetParam();
    TempDir dir;
    write_file(dir / std::string(STATUS_FILE_NAME), c.text);
    const auto snap = read_status_file(dir.path());
    ASSERT_EQ(snap.has_value(), c.valid);
    if (!snap) return;
    EXPECT_EQ(snap->indexed_items, c.indexed);
    EXPECT_EQ(snap->total_items, c.total);
    EXPECT_EQ(snap->active_sources, c.active);
    EXPECT_EQ(snap->updated_at_epoch_ms, c.updated);
}

// Expected: activeSources (32-bit) and indexedItems (64-bit) are required, totalItems and
// updatedAtEpochMs optional; a total below the indexed count is raised to it; '=' or ':' separate,
// '#' and '!' start comments, blank lines and CRLF pass; the last value wins, yet any bad
// occurrence fails; a leading '+' is allowed; Unicode white space is trimmed; a byte-order mark,
// bad UTF-8 even in a comment, an unknown or miscased key, or an empty file rejects it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayStatusText,
    ::testing::Values(
        StatusCase{"TotalRaisedToIndexed", "activeSources=2\nindexedItems=10\ntotalItems=7\n", true, 10, 10,
                   2},
        StatusCase{"ColonsCommentsCrLfNoFinalLf",
                   "# written by the worker\r\n\r\n  \r\nindexedItems : 5\r\n! note\r\nactiveSources:1", true,
                   5, std::nullopt, 1},
        StatusCase{"AllKeysLastValueWins",
                   "activeSources=1\nindexedItems=3\ntotalItems=9\nupdatedAtEpochMs="
                   "1700000000000\nindexedItems=4\nactiveSources=+4\n",
                   true, 4, 9, 4, 1700000000000},
        StatusCase{"UnicodeWhiteSpaceTrimmed",
                   "\u00a0activeSources\u2003=\u30001\u2028\nindexedItems=\t007\u0085\n", true, 7,
                   std::nullopt, 1},
        StatusCase{"LimitsOfWidths", "activeSources=4294967295\nindexedItems=18446744073709551615\n", true,
                   18446744073709551615ull, std::nullopt, 4294967295u},
        invalid("EqualsInValue", "activeSources=1\nindexedItems=1=2\n"),
        invalid("ActiveTooWide", "activeSources=4294967296\nindexedItems=1\n"),
        invalid("IndexedTooWide", "activeSources=1\nindexedItems=18446744073709551616\n"),
        invalid("EmptyTotal", "activeSources=1\nindexedItems=1\ntotalItems=\n"),
        invalid("UnknownKey", "activeSources=1\nindexedItems=1\nmode=full\n"),
        invalid("KeyCaseMatters", "activeSources=1\nIndexedItems=1\n"),
        invalid("OnlyIndexed", "indexedItems=3\n"), invalid("LonePlus", "activeSources=+\nindexedItems=1\n"),
        invalid("Negative", "activeSources=-1\nindexedItems=1\n"),
        invalid("InnerSpace", "activeSources=1 2\nindexedItems=1\n"),
        invalid("InvalidEarlierOccurrence", "activeSources=x\nactiveSources=1\nindexedItems=1\n"),
        invalid("NoSeparator", "activeSources=1\nindexedItems=1\njunk\n"),
        invalid("ByteOrderMark",
                "\xEF\xBB\xBF"
                "activeSources=1\nindexedItems=1\n"),
        invalid("BadUtf8", "activeSources=1\nindexedItems=1\n#\xC3(\n"), invalid("Empty", "")),
    [](const auto& p) { return std::string(p.param.name); });

// The body is 16 + 15 = 31 bytes, padded with '#' and a line feed to exactly
// STATUS_FILE_MAX_BYTES, which still reads; one more byte in front and the file is refused whole.
TEST(TrayStatusFile, SizeLimit) {
    TempDir dir;
    const std::string path = dir / std::string(STATUS_FILE_NAME);
    const std::string body = "activeSources=1\nindexedItems=2\n";
    std::string text = body + std::string(STATUS_FILE_MAX_BYTES - body.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), STATUS_FILE_MAX_BYTES);
    write_file(path, text);
    ASSERT_TRUE(read_status_file(dir.path()));
    EXPECT_EQ(read_status_file(dir.path())->indexed_items, 2u);
    write_file(path, "#" + text);
    EXPECT_FALSE(read_status_file(dir.path()));
}

// A missing folder, missing file, directory or FIFO gives no snapshot; the FIFO needs a second
// folder, as the first already has a directory at that name.
TEST(TrayStatusFile, MissingFolderFileOrNonRegularGivesNone) {
    TempDir dir;
    EXPECT_FALSE(read_status_file(dir / "missing"));
    EXPECT_FALSE(read_status_file(dir.path()));
    fs::create_directory(dir / std::string(STATUS_FILE_NAME));
    EXPECT_FALSE(read_status_file(dir.path()));
    TempDir dir2;
    ASSERT_EQ(::mkfifo((dir2 / std::string(STATUS_FILE_NAME)).c_str(), 0600), 0);
    EXPECT_FALSE(read_status_file(dir2.path()));
}
