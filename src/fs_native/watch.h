// Change watching: the process-wide watch registry, the per-watch pending
// changes, and the event handler that runs on each notifier's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_context.h"
#include "ignore_matcher.h"
#include "orvik/platform/change_notifier.h"
#include "watch_records.h"

namespace orvik::fs {

inline constexpr std::uint64_t WATCH_POLL_MAX_WAIT_MS = 5000;

// Shared by the event handler and the polls of one watch.
struct WatchShared {
    std::mutex lock;
    std::condition_variable changed;
    // One entry per workspace-relative path, ordered by its UTF-8 bytes; the
    // latest kind wins.
    std::map<std::string, WatchKind> pending;
    bool overflow = false;
};

struct WatchEventHandler {
    std::string root;  // canonical
    GitignoreMatcher matcher;
    std::shared_ptr<WatchShared> shared;
    bool includeIgnored = false;
};

// Filters each changed path and merges it into the pending map; an error
// notification sets overflow. Never throws.
void handle_watch_event(const WatchEventHandler& h, const platform::ChangeNotification& n) noexcept;

std::vector<WatchEvent> drain_pending_events(std::map<std::string, WatchKind>&& pending);

// The handle of a new watch over a canonicalised root; none when the root is
// refused or the notifier cannot watch it.
std::optional<std::uint64_t> start_watch(std::string_view root, const WatchOptions& options);
// Waits at most max_wait_ms (capped) for changes when none are pending; none
// for an unknown handle.
std::optional<WatchPollResult> poll_watch(std::uint64_t handle, std::uint64_t max_wait_ms);
// False for an unknown handle.
bool stop_watch(std::uint64_t handle);

}  // namespace orvik::fs
