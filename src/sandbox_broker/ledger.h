// The grant ledger, folder grants for a profile, the release of a profile and
// the recovery mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvik/platform/sandbox/access_control.h>
#include <orvik/platform/sandbox/named_mutex.h>

#include "errors.h"
#include "sandbox.h"

namespace orvik::broker {

struct GrantRecord {
    std::string profile;
    std::string path;
    bool writable = false;
    friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

inline constexpr std::string_view LEDGER_MUTEX_NAME = "Local\\Orvik.McpSandbox.GrantLedger";
inline constexpr std::uint32_t LEDGER_LOCK_TIMEOUT_MS = 30'000;
inline constexpr std::size_t MAX_GRANT_LEDGER_BYTES = 1'048'576;
inline constexpr std::string_view GRANT_LEDGER_FILE_NAME = "grants.json";

using platform::sandbox::AccessMask;
using platform::sandbox::AccessMode;
inline constexpr AccessMask GRANT_ACCESS_READ = AccessMask::ReadExecute;
inline constexpr AccessMask GRANT_ACCESS_WRITE = AccessMask::ReadWriteExecute;

// The owned named mutex; released by unlock_grant_ledger or on destruction.
struct LedgerLock {
    std::optional<platform::sandbox::NamedMutex> mutex;
};

Result<LedgerLock> lock_grant_ledger();
void unlock_grant_ledger(LedgerLock& lock) noexcept;

// LOCALAPPDATA (else XDG_DATA_HOME, else HOME/.local/share) joined with
// "Orvik", "mcp-broker": the broker's own state (ledger and ACL records).
// Computed only; nothing is created.
std::optional<std::string> broker_state_dir();
// The state folder joined with "grants"; created when missing.
Result<std::string> grant_ledger_dir();
// The state folder joined with "acl-records": the earlier ACLs of granted
// items, kept until their revoke; created when missing.
std::optional<std::string> acl_record_dir();
bool path_exists(const std::string& path);

Result<std::vector<GrantRecord>> read_grant_ledger(const std::string& ledger_file);
std::optional<std::vector<GrantRecord>> parse_grant_records(std::string_view bytes);
std::optional<std::string> serialize_grant_records(const std::vector<GrantRecord>& records);
// "grants-" pid "-" counter ".tmp"; the counter is process-wide and starts at 0.
std::string next_temporary_ledger_name();
Status write_grant_ledger(const std::string& dir, const std::string& ledger_file, std::string_view bytes);

Status update_root_dacl(const std::string& path, const Sid& sid,
                        const platform::sandbox::SecurityInfo& current, AccessMode mode, AccessMask mask);
Status grant_root_access(SandboxProfile& profile, const std::string& root, bool writable);
Status remove_grant_record(std::string_view profile_name, std::string_view root);
Status revoke_root_access(const std::string& root, const Sid& sid);
// Revokes the grants newest first, removes their records, deletes the profile
// when all of that succeeded. Reports nothing.
void teardown_sandbox_profile(SandboxProfile& profile) noexcept;

// The "--recover-v1" mode.
Status run_recover();

}  // namespace orvik::broker
