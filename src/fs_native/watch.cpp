// Change watching: start, poll and stop, and the event handler.
#include "watch.h"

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
    return rel == GIT_DIR_NAME || (rel.size() > GIT_DIR_NAME.size() && rel.substr(0, GIT_DIR_NAME.size()) == GIT_DIR_NAME &&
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

}  // namespace orvik::fs

using namespace orvik;

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_start(const char* root, const char* options, std::uint64_t* handle) {
    if (handle == nullptr) return -1;
    return fs::run_export([&]() -> bool {
        auto root_text = fs::c_str_arg(root);
        if (!root_text) return false;
        auto opts = fs::read_watch_options(options);
        if (!opts) return false;
        auto canonical = fs::validate_root(*root_text);
        if (!canonical) return false;

        auto handler = std::make_shared<fs::WatchEventHandler>();
        handler->root = *canonical;
        // Only the root's own ignore files, read once; later edits do not apply.
        handler->matcher.add_file(platform::join_path(*canonical, fs::GITIGNORE_NAME));
        handler->matcher.add_file(platform::join_path(*canonical, fs::ORVIKIGNORE_NAME));
        handler->shared = std::make_shared<fs::WatchShared>();
        handler->includeIgnored = opts->includeIgnored;

        auto watcher = platform::ChangeNotifier::create(
            [handler](const platform::ChangeNotification& n) { fs::handle_watch_event(*handler, n); });
        if (!watcher) return false;
        // Folders whose every change the handler would drop (the root's ".git",
        // folders the root's ignore files ignore) are not watched at all, so a
        // large ignored folder costs no watches.
        platform::ChangeNotifier::FolderFilter filter;
        if (!opts->includeIgnored) {
            filter = [handler](const std::string& folder) {
                auto rel = fs::relative_slash_path(handler->root, folder);
                if (!rel || rel->empty()) return true;
                if (fs::is_root_git_path(*rel)) return false;
                return handler->matcher.empty() || !handler->matcher.ignored_path_or_parents(*rel, true);
            };
        }
        if (!watcher->watch_recursive(*canonical, std::move(filter))) return false;

        auto& registry = fs::watch_registry();
        std::uint64_t id = 0;
        {
            std::lock_guard l(registry.lock);
            id = fs::NEXT_WATCH_ID.fetch_add(1);
            registry.entries.emplace(id, fs::WatchEntry{std::move(watcher), handler->shared});
        }
        *handle = id;
        return true;
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_poll(std::uint64_t handle, std::uint64_t max_wait_ms, char** out) {
    return fs::run_export([&]() -> bool {
        std::shared_ptr<fs::WatchShared> shared;
        {
            auto& registry = fs::watch_registry();
            std::lock_guard l(registry.lock);
            auto it = registry.entries.find(handle);
            if (it == registry.entries.end()) return false;
            shared = it->second.shared;
        }
        fs::WatchPollResult result;
        std::map<std::string, fs::WatchKind> taken;
        {
            std::unique_lock l(shared->lock);
            if (shared->pending.empty() && !shared->overflow && max_wait_ms != 0) {
                // One wait only: a wake-up with nothing left (another poll took it) returns empty.
                shared->changed.wait_for(l, std::chrono::milliseconds(std::min(max_wait_ms, fs::WATCH_POLL_MAX_WAIT_MS)));
            }
            taken.swap(shared->pending);
            result.overflow = std::exchange(shared->overflow, false);
        }
        result.events = fs::drain_pending_events(std::move(taken));
        return fs::write_json_out(out, fs::write_watch_poll_result(result)) == 0;
    });
}

ORVIK_FS_EXPORT std::int32_t orvik_fs_watch_stop(std::uint64_t handle) {
    return fs::run_export([&]() -> bool {
        auto& registry = fs::watch_registry();
        std::unique_ptr<platform::ChangeNotifier> watcher;
        std::lock_guard l(registry.lock);
        auto it = registry.entries.find(handle);
        if (it == registry.entries.end()) return false;
        watcher = std::move(it->second.watcher);
        registry.entries.erase(it);
        // Released under the lock; the notifier's thread ends at once.
        watcher.reset();
        return true;
    });
}
