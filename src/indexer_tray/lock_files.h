// The lock files and the status file that the tray shares with the indexer
// worker and the desktop application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::tray {

using platform::SysError;

inline constexpr std::string_view SUPERVISOR_LOCK_FILE = ".orvik-indexer-supervisor.lock";
inline constexpr std::string_view STOP_LOCK_FILE = ".orvik-indexer-stop.lock";
inline constexpr std::string_view DESKTOP_PRESENCE_LOCK_FILE = ".orvik-desktop-presence.lock";
inline constexpr std::string_view STATUS_FILE_NAME = ".orvik-indexer-status.properties";
inline constexpr std::size_t STATUS_FILE_MAX_BYTES = 16384;

bool is_sharing_violation(SysError err);

// An attempt to hold a lock file: `fd` holds the lock when `error` is None.
// `opened` tells whether the failure came from opening or from locking.
struct LockAttempt {
    platform::UniqueFd fd;
    SysError error = SysError::None;
    bool opened = false;
};
LockAttempt try_hold_lock_file(const std::string& path);

bool lock_is_held(const std::string& folder, std::string_view name);
bool stop_requested(const std::string& data_dir);

struct StatusSnapshot {
    std::optional<std::uint64_t> total_items;
    std::uint64_t indexed_items = 0;
    std::uint64_t updated_at_epoch_ms = 0;
    std::uint32_t active_sources = 0;
};

// Parses status-file text (already known to be valid UTF-8 and within the limit).
std::optional<StatusSnapshot> parse_status_text(std::string_view text);
std::optional<StatusSnapshot> read_status_file(const std::string& data_dir);

}  // namespace orvik::tray
