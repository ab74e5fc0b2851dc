// orvik_fs_discover and orvik_fs_glob.
#include "discover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "glob.h"
#include "parallel_walk.h"
#include "paths.h"

namespace orvik::fs {

// Only the first call stores its reason, so a time budget hit after a cancellation still reports
// the cancellation.
void DiscoverShared::set_reason(std::string_view r) {
    std::lock_guard lk(reason_mu);
    if (!reason) reason = r;
}

std::optional<std::string_view> DiscoverShared::current_reason() {
    std::lock_guard lk(reason_mu);
    return reason;
}

// Example: sec=1, nsec=500000000 gives 1500. The MAX_SEC cap keeps sec*1000 plus up to 999 from
// overflowing, for nsec below one second.
std::int64_t last_modified_millis(std::int64_t sec, std::int64_t nsec) noexcept {
    if (sec < 0) return 0;
    constexpr std::int64_t MAX_SEC = INT64_MAX / 1000 - 1;
    if (sec > MAX_SEC) return INT64_MAX;
    return sec * 1000 + nsec / 1000000;
}

DiscoverVisitor make_discover_visitor(DiscoverShared& shared) {
    DiscoverVisitor v;
    v.shared = &shared;
    // Reserved to the flush size so the batch does not reallocate before its first hand-over.
    v.batch.reserve(DISCOVER_BATCH_FLUSH);
    return v;
}

void flush_discover_batch(DiscoverVisitor& visitor) {
    if (visitor.batch.empty()) return;
    std::vector<DiscoverItem> full;
    full.reserve(DISCOVER_BATCH_FLUSH);
    // The swap hands the full batch over and leaves the visitor a fresh, reserved vector, so the
    // lock covers only one move of a vector.
    full.swap(visitor.batch);
    DiscoverShared& s = *visitor.shared;
    std::lock_guard lk(s.items_mu);
    s.batches.push_back(std::move(full));
}

// Batches join in the order the threads flushed them, which varies between runs, so the caller
// sorts the result.
std::vector<DiscoverItem> DiscoverShared::take_items() {
    std::lock_guard lk(items_mu);
    std::size_t total = 0;
    for (const auto& b : batches) total += b.size();
    std::vector<DiscoverItem> items;
    items.reserve(total);
    for (auto& b : batches)
        for (auto& item : b) items.push_back(std::move(item));
    batches.clear();
    return items;
}

namespace {
constexpr std::size_t NAME_BUF = 256;  // NAME_MAX + 1
}  // namespace

WalkControl visit_discover_entry(DiscoverVisitor& visitor, const WalkItem& item) {
    DiscoverShared& s = *visitor.shared;
    // Once any thread sets stop, every other thread quits at its next entry; the relaxed load only
    // needs to see the flag eventually.
    if (s.stop.load(std::memory_order_relaxed)) return WalkControl::Quit;
    if (cancel_requested(s.cancel)) {
        s.set_reason(REASON_CANCELLED);
        s.stop.store(true);
        return WalkControl::Quit;
    }
    if (std::chrono::steady_clock::now() >= s.deadline) {
        s.set_reason(REASON_TIME_BUDGET);
        s.stop.store(true);
        return WalkControl::Quit;
    }
    if (!item.ok()) {
        // Unreadable entries are counted and skipped; they do not end the walk.
        s.inaccessible.fetch_add(1, std::memory_order_relaxed);
        return WalkControl::Continue;
    }
    const WalkEntry& entry = *item;
    if (entry.type != EntryType::File || entry.rel.empty()) return WalkControl::Continue;
    // The entry's own metadata, read relative to its open folder.
    struct stat st {};
    int rc = -1;
    // The folder-relative call needs a NUL-terminated name; names too long for the buffer, or
    // entries without an open folder, fall back to the full path.
    if (entry.dir_fd >= 0 && entry.name.size() < NAME_BUF) {
        char name[NAME_BUF];
        entry.name.copy(name, entry.name.size());
        name[entry.name.size()] = '\0';
        // AT_SYMLINK_NOFOLLOW reports a symlink as a link, which the S_ISREG check below then
        // drops.
        rc = ::fstatat(entry.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
    } else {
        rc = ::fstatat(AT_FDCWD, std::string(entry.path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    // Gone, or replaced by something else since it was listed: left out.
    if (rc != 0 || !S_ISREG(st.st_mode)) return WalkControl::Continue;
    // fetch_add reserves a slot before the push, so the threads together admit at most maxItems
    // files: with maxItems 2 the third file sees 2 and stops the walk; with 0 the first file does.
    if (s.item_counter.fetch_add(1) >= s.maxItems) {
        s.set_reason(REASON_FILE_BUDGET);
        s.stop.store(true);
        return WalkControl::Quit;
    }
    visitor.batch.push_back(DiscoverItem{
        slash_path_text(entry.rel),
        static_cast<std::uint64_t>(st.st_size),
        last_modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
    });
    if (visitor.batch.size() >= DISCOVER_BATCH_FLUSH) flush_discover_batch(visitor);
    return WalkControl::Continue;
}

namespace {

// Each worker owns one visitor and its batch; finish hands over the remainder that never reached
// the flush size.
class DiscoverWorker final : public ParallelVisitor {
public:
    explicit DiscoverWorker(DiscoverShared& shared) : visitor_(make_discover_visitor(shared)) {}
    WalkControl visit(const WalkItem& item) override { return visit_discover_entry(visitor_, item); }
    void finish() override { flush_discover_batch(visitor_); }

private:
    DiscoverVisitor visitor_;
};

template <class T, class Key>
void sort_by_bytes(std::vector<T>& v, Key key) {
    // std::string compares as unsigned bytes, which is UTF-8 code point order.
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// The budget is clamped to the room left before the clock's largest time point, so now + budget
// cannot overflow; a huge ms gives the farthest deadline.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    const auto budget = static_cast<std::uint64_t>(room.count()) < ms
                            ? room
                            : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    return now + budget;
}

}  // namespace

std::optional<DiscoverResult> run_discover(std::string_view root, const DiscoverOptions& options,
                                           const std::uint8_t* cancel) {
    auto canonical = validate_root(root);
    if (!canonical) return std::nullopt;
    DiscoverShared shared;
    shared.root = *canonical;
    shared.cancel = cancel;
    shared.deadline = deadline_after(effective_elapsed_ms(options.maxElapsedMs));
    shared.maxItems = options.maxItems;

    DiscoverResult result;
    // A cancel already set before the walk gives an empty, truncated result without reading the
    // tree.
    if (cancel_requested(cancel)) {
        result.truncated = true;
        result.reason = REASON_CANCELLED;
        return result;
    }
    const WalkerConfig cfg =
        build_walker(shared.root, options.maxDepth, options.includeIgnored, options.threads);
    // Every worker holds a reference to shared, a local that outlives walk_parallel.
    walk_parallel(cfg, [&shared] { return std::make_unique<DiscoverWorker>(shared); });

    result.items = shared.take_items();
    sort_by_bytes(result.items, [](const DiscoverItem& i) -> const std::string& { return i.relativePath; });
    result.reason = shared.current_reason();
    // Truncated exactly when a budget or a cancel set a reason.
    result.truncated = result.reason.has_value();
    result.inaccessibleEntries = shared.inaccessible.load();
    return result;
}

std::optional<GlobResult> run_glob(std::string_view root, std::string_view pattern,
                                   const DiscoverOptions& options, const std::uint8_t* cancel) {
    auto canonical = validate_root(root);
    if (!canonical) return std::nullopt;
    auto glob = Glob::compile(pattern);
    if (!glob) return std::nullopt;
    const auto deadline = deadline_after(effective_elapsed_ms(options.maxElapsedMs));
    const WalkerConfig cfg = build_walker(*canonical, options.maxDepth, options.includeIgnored);

    GlobResult result;
    std::string rel;
    // Glob runs on one thread, so result and rel are touched without locks.
    walk_sequential(cfg, [&](const WalkItem& item) {
        if (cancel_requested(cancel)) {
            result.reason = REASON_CANCELLED;
            return WalkControl::Quit;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.reason = REASON_TIME_BUDGET;
            return WalkControl::Quit;
        }
        if (!item.ok() || item->type != EntryType::File || item->rel.empty()) return WalkControl::Continue;
        rel = slash_path_text(item->rel);
        if (!glob->matches(rel)) return WalkControl::Continue;
        // Only matching files count toward maxItems; the first match past the budget sets the
        // reason and ends the walk.
        if (result.paths.size() >= options.maxItems) {
            result.reason = REASON_FILE_BUDGET;
            return WalkControl::Quit;
        }
        result.paths.push_back(rel);
        return WalkControl::Continue;
    });
    sort_by_bytes(result.paths, [](const std::string& p) -> const std::string& { return p; });
    result.truncated = result.reason.has_value();
    return result;
}

}  // namespace orvik::fs
