#include "lock_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/lock_file.h"

#include "decimal.h"

namespace orvik::tray {

namespace {
// A probe asks for a shared lock, which only an exclusive holder refuses: the
// probes of other trays and of this process's two threads never take each
// other for a holder. Holders still take the exclusive lock; a probe of this
// process and this process's own attempt to hold could refuse each other, so
// those go through this gate one at a time. It is held only for an open, a
// lock and a close.
std::mutex g_probe_gate;
}  // namespace

bool is_sharing_violation(SysError err) { return err == SysError::SharingViolation; }

LockAttempt try_hold_lock_file(const std::string& path) {
    LockAttempt a;
    std::lock_guard<std::mutex> gate(g_probe_gate);
    auto fd = platform::open_lock_file(path);
    if (!fd) {
        a.error = fd.error();
        return a;
    }
    a.opened = true;
    if (const platform::Status locked = platform::try_lock_exclusive(fd->get()); !locked) {
        a.error = locked.error();
    } else {
        a.fd = std::move(*fd);
    }
    return a;
}

bool lock_is_held(const std::string& folder, std::string_view name) {
    std::lock_guard<std::mutex> gate(g_probe_gate);
    auto fd = platform::open_lock_file(platform::join_path(folder, name));
    if (!fd) return true;
    // Closing the descriptor at scope end releases the momentary lock.
    return !platform::try_lock_shared(fd->get());
}

bool stop_requested(const std::string& data_dir) { return lock_is_held(data_dir, STOP_LOCK_FILE); }

std::optional<StatusSnapshot> parse_status_text(std::string_view text) {
    bool seen_active = false, seen_indexed = false;
    std::optional<std::uint64_t> total;
    StatusSnapshot snap;
    while (true) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf::trim_white_space(line);
        if (!line.empty() && line.front() != '#' && line.front() != '!') {
            auto sep = line.find('=');
            if (sep == std::string_view::npos) sep = line.find(':');
            if (sep == std::string_view::npos) return std::nullopt;
            const std::string_view key = utf::trim_white_space(line.substr(0, sep));
            const std::string_view value = utf::trim_white_space(line.substr(sep + 1));
            if (key == "activeSources") {
                if (!parse_unsigned(value, snap.active_sources)) return std::nullopt;
                seen_active = true;
            } else if (key == "indexedItems") {
                if (!parse_unsigned(value, snap.indexed_items)) return std::nullopt;
                seen_indexed = true;
            } else if (key == "totalItems") {
                std::uint64_t t;
                if (!parse_unsigned(value, t)) return std::nullopt;
                total = t;
            } else if (key == "updatedAtEpochMs") {
                if (!parse_unsigned(value, snap.updated_at_epoch_ms)) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (!seen_active || !seen_indexed) return std::nullopt;
    if (total) snap.total_items = std::max(*total, snap.indexed_items);
    return snap;
}

std::optional<StatusSnapshot> read_status_file(const std::string& data_dir) {
    const std::string path = platform::join_path(data_dir, STATUS_FILE_NAME);
    int raw;
    do {
        // O_NONBLOCK: a FIFO of that name must not stall the caller.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::nullopt;
    platform::UniqueFd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (st.st_size > static_cast<off_t>(STATUS_FILE_MAX_BYTES)) return std::nullopt;
    // One byte past the limit tells a file that grew since the fstat.
    std::string text;
    if (!platform::fileio::read_up_to(fd.get(), STATUS_FILE_MAX_BYTES + 1, text, STATUS_FILE_MAX_BYTES + 1))
        return std::nullopt;
    fd.reset();
    if (text.size() > STATUS_FILE_MAX_BYTES || !utf::is_valid_utf8(text)) return std::nullopt;
    return parse_status_text(text);
}

}  // namespace orvik::tray
