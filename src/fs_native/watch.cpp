// Change watching: start, poll and stop, and the event handler.
#include "watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "orvik/platform/fs.h"
#include "paths.h"

namespace orvik::fs {

namespace {

struct WatchEntry {
    std::unique_ptr<platform::ChangeNotifier> watcher;
    std::shared_ptr<WatchShared> shared;
};

struct WatchRegistry {
    std::mutex lock;
    std::map<std::uint64_t, WatchEntry> entries;
};

// Never destroyed: a watch still running when the process exits must not be
// torn down under a thread that is using it.
WatchRegistry& watch_registry() {
    static WatchRegistry* registry = new WatchRegistry;
    return *registry;
}

std::atomic<std::uint64_t> NEXT_WATCH_ID{1};

bool is_root_git_path(std::string_view rel) {
    return rel == GIT_DIR_NAME ||
           (rel.size() > GIT_DIR_NAME.size() && rel.substr(0, GIT_DIR_NAME.size()) == GIT_DIR_NAME &&
            rel[GIT_DIR_NAME.size()] == '/');
}

void set_overflow(WatchShared& s) {
    std::lock_guard l(s.lock);
    s.overflow = true;
    s.changed.notify_all();
}

}  // namespace

void handle_watch_event(const WatchEventHandler& h, const platform::ChangeNotification& n) noexcept {
    WatchShared& s = *h.shared;
    if (n.error) {
        set_overflow(s);
        return;
    }
    WatchKind kind;
    switch (n.kind) {
        case platform::ChangeKind::Create: kind = WatchKind::CREATE; break;
        case platform::ChangeKind::Modify: kind = WatchKind::MODIFY; break;
        case platform::ChangeKind::Remove: kind = WatchKind::DELETE; break;
        default: return;
    }
    try {
        // The file-system checks run before the lock is taken, so that polls
        // never wait on them.
        std::vector<std::string> accepted;
        accepted.reserve(n.paths.size());
        for (const std::string& path : n.paths) {
            if (is_reparse_point(path)) continue;
            auto canonical = platform::canonical_path(path);
            auto rel = relative_slash_path(h.root, canonical ? *canonical : path);
            if (!rel || rel->empty()) continue;
            if (!h.includeIgnored) {
                if (is_root_git_path(*rel)) continue;
                if (!h.matcher.empty()) {
                    auto info = platform::stat_no_follow(path);
                    const bool is_dir = info && info->type == platform::FileType::Directory;
                    if (h.matcher.ignored_path_or_parents(*rel, is_dir)) continue;
                }
            }
            accepted.push_back(std::move(*rel));
        }
        if (accepted.empty()) return;
        std::lock_guard l(s.lock);
        for (auto& rel : accepted) s.pending.insert_or_assign(std::move(rel), kind);
        s.changed.notify_all();
    } catch (...) {
        // Out of memory: the change is lost, so tell the host to rescan.
        set_overflow(s);
    }
}

std::vector<WatchEvent> drain_pending_events(std::map<std::string, WatchKind>&& pending) {
    std::vector<WatchEvent> events;
    events.reserve(pending.size());
    while (!pending.empty()) {
        auto node = pending.extract(pending.begin());
        events.push_back(WatchEvent{std::move(node.key()), node.mapped()});
    }
    return events;
}

std::optional<std::uint64_t> start_watch(std::string_view root, const WatchOptions& options) {
    auto canonical = validate_root(root);
    if (!canonical) return std::nullopt;

    auto handler = std::make_shared<WatchEventHandler>();
    handler->root = *canonical;
    // Only the root's own ignore files, read once; later edits do not apply.
    handler->matcher.add_file(platform::join_path(*canonical, GITIGNORE_NAME));
    handler->matcher.add_file(platform::join_path(*canonical, ORVIKIGNORE_NAME));
    handler->shared = std::make_shared<WatchShared>();
    handler->includeIgnored = options.includeIgnored;

    auto watcher = platform::ChangeNotifier::create(
        [handler](const platform::ChangeNotification& n) { handle_watch_event(*handler, n); });
    if (!watcher) return std::nullopt;
    // Folders whose every change the handler would drop (the root's ".git",
    // folders the root's ignore files ignore) are not watched at all, so a
    // large ignored folder costs no watches.
    platform::ChangeNotifier::FolderFilter filter;
    if (!options.includeIgnored) {
        filter = [handler](const std::string& folder) {
            auto rel = relative_slash_path(handler->root, folder);
            if (!rel || rel->empty()) return true;
            if (is_root_git_path(*rel)) return false;
            return handler->matcher.empty() || !handler->matcher.ignored_path_or_parents(*rel, true);
        };
    }
    if (!watcher->watch_recursive(*canonical, std::move(filter))) return std::nullopt;

    auto& registry = watch_registry();
    std::uint64_t id = 0;
    {
        std::lock_guard l(registry.lock);
        id = NEXT_WATCH_ID.fetch_add(1);
        registry.entries.emplace(id, WatchEntry{std::move(watcher), handler->shared});
    }
    return id;
}

std::optional<WatchPollResult> poll_watch(std::uint64_t handle, std::uint64_t max_wait_ms) {
    std::shared_ptr<WatchShared> shared;
    {
        auto& registry = watch_registry();
        std::lock_guard l(registry.lock);
        auto it = registry.entries.find(handle);
        if (it == registry.entries.end()) return std::nullopt;
        shared = it->second.shared;
    }
    WatchPollResult result;
    std::map<std::string, WatchKind> taken;
    {
        std::unique_lock l(shared->lock);
        if (shared->pending.empty() && !shared->overflow && max_wait_ms != 0) {
            // One wait only: a wake-up with nothing left (another poll took it) returns empty.
            shared->changed.wait_for(
                l, std::chrono::milliseconds(std::min(max_wait_ms, WATCH_POLL_MAX_WAIT_MS)));
        }
        taken.swap(shared->pending);
        result.overflow = std::exchange(shared->overflow, false);
    }
    result.events = drain_pending_events(std::move(taken));
    return result;
}

bool stop_watch(std::uint64_t handle) {
    auto& registry = watch_registry();
    std::unique_ptr<platform::ChangeNotifier> watcher;
    {
        std::lock_guard l(registry.lock);
        auto it = registry.entries.find(handle);
        if (it == registry.entries.end()) return false;
        watcher = std::move(it->second.watcher);
        registry.entries.erase(it);
    }
    // Ended outside the lock: ending it lets its handler finish the current
    // notification, which may sit in a slow file-system call, and no other
    // watch's start, poll or stop may wait on that.
    watcher.reset();
    return true;
}

}  // namespace orvik::fs
