/*
 * Keeps a JSON ledger of which sandbox profile was given access to which folder, so access entries
 * added to folder ACLs can still be taken back after the broker dies. Every ledger change goes
 * through edit_ledger: take a named mutex, read the file, let a callback edit the list, write a
 * temporary file, then rename it over the ledger. A grant writes its record before changing the
 * ACL and drops the record if the ACL change fails. Teardown and the recovery mode revoke the
 * listed entries and remove only the records whose revoke succeeded. Earlier ACLs are kept in a
 * second state folder, "acl-records".
 */
#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include <orvik/common/json.h>
#include <orvik/common/utf.h>
#include <orvik/platform/file_ops.h>
#include <orvik/platform/fs.h>
#include <orvik/platform/sandbox/app_container.h>

namespace orvik::broker {

namespace ps = orvik::platform::sandbox;

namespace {

// Makes temporary ledger names unique within this process; the pid in the name separates
// processes.
std::atomic<std::uint64_t> temporary_counter{0};

using platform::join_path;

// LOCALAPPDATA is returned even when empty, but the other two variables are skipped when empty. A
// missing base makes every state folder unavailable.
std::optional<std::string> local_app_data() {
    if (const char* v = std::getenv("LOCALAPPDATA")) return std::string(v);  // used as it stands, even empty
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return std::string(v);
    if (const char* v = std::getenv("HOME"); v && *v) return join_path(v, ".local/share");
    return std::nullopt;
}

// Locks, reads the ledger, lets `change` edit the list, writes it back.
template <class Change>
Status edit_ledger(Change change) {
    // The body runs in a lambda so that every early return inside it still reaches the unlock
    // below. A failed lock returns before anything is read.
    ORVIK_ASSIGN_OR_RETURN(LedgerLock lock, lock_grant_ledger());
    Status outcome = [&]() -> Status {
        ORVIK_ASSIGN_OR_RETURN(const std::string dir, grant_ledger_dir());
        const std::string file = join_path(dir, GRANT_LEDGER_FILE_NAME);
        ORVIK_ASSIGN_OR_RETURN(std::vector<GrantRecord> records, read_grant_ledger(file));
        // A callback that returns false leaves the file untouched and still counts as success.
        if (!change(records)) return {};
        auto bytes = serialize_grant_records(records);
        // Serialization fails only on a profile or path that is not valid UTF-8.
        if (!bytes) return fail(GRANT_LEDGER_ENCODE_FAILED);
        return write_grant_ledger(dir, file, *bytes);
    }();
    unlock_grant_ledger(lock);
    return outcome;
}

}  // namespace

// ---- lock --------------------------------------------------------------------------
Result<LedgerLock> lock_grant_ledger() {
    // Without a runtime folder the lock lies in the broker's own state folder,
    // which only the user can write.
    std::string fallback;
    // Only when XDG_RUNTIME_DIR is unset or empty is the state folder created (mode 0700) and
    // handed to the mutex as its folder.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run == nullptr || *run == '\0') {
        const auto state = broker_state_dir();
        if (!state || !platform::fileio::make_directories(*state, 0700))
            return fail(GRANT_LEDGER_LOCK_FAILED);
        fallback = *state;
    }
    auto mutex = ps::NamedMutex::create(LEDGER_MUTEX_NAME, fallback);
    if (!mutex) return fail(GRANT_LEDGER_LOCK_FAILED);
    // Waits at most LEDGER_LOCK_TIMEOUT_MS (30 s). Abandoned is accepted like Owned: the ledger is
    // only ever replaced by a rename, so a holder that died cannot leave it half written.
    const auto w = mutex->wait(std::chrono::milliseconds(LEDGER_LOCK_TIMEOUT_MS));
    if (w != ps::NamedMutex::Wait::Owned && w != ps::NamedMutex::Wait::Abandoned)
        return fail(GRANT_LEDGER_LOCK_TIMEOUT);
    LedgerLock lock;
    lock.mutex.emplace(std::move(*mutex));
    return lock;
}

// Releases only a held mutex and then empties the optional, so a second call does nothing.
void unlock_grant_ledger(LedgerLock& lock) noexcept {
    if (lock.mutex) lock.mutex->release();
    lock.mutex.reset();
}

// ---- folder and file ---------------------------------------------------------------
std::optional<std::string> broker_state_dir() {
    const auto base = local_app_data();
    if (!base) return std::nullopt;
    // With a base of "/home/u/.local/share", the result is
    // "/home/u/.local/share/Orvik/mcp-broker". An empty base gives the relative
    // "Orvik/mcp-broker".
    const std::string dir = base->empty() ? std::string("Orvik") : join_path(*base, "Orvik");
    return join_path(dir, "mcp-broker");
}

namespace {

// Creates a state folder and refuses one that is not a plain folder.
Result<std::string> state_folder(std::string_view name) {
    const auto state = broker_state_dir();
    if (!state) return fail(GRANT_LEDGER_ROOT_UNAVAILABLE);
    const std::string dir = join_path(*state, name);
    // A failed create is tolerated while something exists at the path, so that a link there
    // reaches the REDIRECTED check below instead of the generic error.
    if (!platform::fileio::make_directories(dir, 0700)) {
        // A link at the folder itself is refused as redirected below.
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0) return fail(GRANT_LEDGER_ROOT_UNAVAILABLE);
    }
    struct stat st;
    // lstat, not stat, so a symbolic link at the folder is examined itself rather than its target.
    if (::lstat(dir.c_str(), &st) != 0) return fail(GRANT_LEDGER_ROOT_UNAVAILABLE);
    if (S_ISLNK(st.st_mode)) return fail(GRANT_LEDGER_ROOT_REDIRECTED);
    if (!S_ISDIR(st.st_mode)) return fail(GRANT_LEDGER_ROOT_UNAVAILABLE);
    return dir;
}

}  // namespace

Result<std::string> grant_ledger_dir() { return state_folder("grants"); }

// Any error from state_folder becomes nullopt here; the specific code is lost.
std::optional<std::string> acl_record_dir() {
    auto dir = state_folder("acl-records");
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

// stat follows links and any error counts as absent, so a dangling link or an unreadable parent
// reads as missing.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// One item lacking any of the three fields rejects the whole ledger; a partial list is never
// returned.
std::optional<std::vector<GrantRecord>> parse_grant_records(std::string_view bytes) {
    auto value = orvik::json::parse(bytes);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<GrantRecord> records;
    records.reserve(value->items.size());
    for (const auto& item : value->items) {
        GrantRecord r;
        using orvik::json::field;
        using orvik::json::Need;
        if (!orvik::json::read_record(
                item, {field("profile", r.profile, Need::Required), field("path", r.path, Need::Required),
                       field("writable", r.writable, Need::Required)}))
            return std::nullopt;
        records.push_back(std::move(r));
    }
    return records;
}

// Writes the same three keys the parser requires. An empty list gives "[]".
std::optional<std::string> serialize_grant_records(const std::vector<GrantRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!orvik::utf::is_valid_utf8(r.profile) || !orvik::utf::is_valid_utf8(r.path)) return std::nullopt;
        if (i) out += ',';
        out += "{\"profile\":";
        orvik::json::append_string(out, r.profile);
        out += ",\"path\":";
        orvik::json::append_string(out, r.path);
        out += ",\"writable\":";
        out += r.writable ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

Result<std::vector<GrantRecord>> read_grant_ledger(const std::string& ledger_file) {
    // A missing ledger reads as empty, so the first grant creates the file.
    if (!path_exists(ledger_file)) return std::vector<GrantRecord>{};
    struct stat st;
    if (::stat(ledger_file.c_str(), &st) != 0) return fail(GRANT_LEDGER_READ_FAILED);
    // Oversized files are refused before they are opened; the read below catches growth after this
    // check.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_GRANT_LEDGER_BYTES) return fail(GRANT_LEDGER_TOO_LARGE);
    ps::Fd fd(::open(ledger_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(GRANT_LEDGER_READ_FAILED);
    std::string bytes;
    // One byte past the limit shows a file that has grown since it was measured.
    const auto measured = static_cast<std::size_t>(st.st_size);
    if (!platform::fileio::read_up_to(fd.get(), MAX_GRANT_LEDGER_BYTES + 1, bytes, measured))
        return fail(GRANT_LEDGER_READ_FAILED);
    if (bytes.size() > MAX_GRANT_LEDGER_BYTES) return fail(GRANT_LEDGER_TOO_LARGE);
    auto records = parse_grant_records(bytes);
    // Unparsable content is an error rather than an empty list; otherwise edit_ledger would write
    // back a list that had dropped every existing record.
    if (!records) return fail(GRANT_LEDGER_INVALID);
    return std::move(*records);
}

std::string next_temporary_ledger_name() {
    // For example, the third call in process 4120 yields "grants-4120-2.tmp".
    const std::uint64_t n = temporary_counter.fetch_add(1);
    return "grants-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
}

Status write_grant_ledger(const std::string& dir, const std::string& ledger_file, std::string_view bytes) {
    const std::string temp = join_path(dir, next_temporary_ledger_name());
    {
        // O_EXCL and O_NOFOLLOW refuse an existing file or link at the temporary name instead of
        // writing through it. The file is created with mode 0600.
        ps::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(GRANT_LEDGER_WRITE_FAILED);
        // The data is synced before the rename, so the name never points at contents that are not
        // yet on disk.
        if (!platform::fileio::write_all(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0)
            return fail(GRANT_LEDGER_WRITE_FAILED);
    }
    // rename replaces the ledger in one step; on failure the temporary file is removed so it does
    // not pile up.
    if (::rename(temp.c_str(), ledger_file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail(GRANT_LEDGER_COMMIT_FAILED);
    }
    // The rename itself reaches the disk with the folder.
    ps::Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder sync is ignored; the write is already committed.
    if (d) ::fsync(d.get());
    return {};
}

// ---- grants --------------------------------------------------------------------------
Status update_root_dacl(const std::string& path, const Sid& sid, const ps::SecurityInfo& current,
                        AccessMode mode, AccessMask mask) {
    // Builds the new ACL from the current one plus the entry for sid, in the given mode.
    auto acl = ps::set_entries_in_acl(current, sid, mode, mask);
    if (!acl) return fail(ROOT_DACL_UPDATE_FAILED);
    // Without its record an item's earlier ACL could not be given back exactly.
    const auto records = acl_record_dir();
    if (!records) return fail(ROOT_DACL_WRITE_FAILED);
    if (!ps::set_named_security_info(path, *acl, *records)) return fail(ROOT_DACL_WRITE_FAILED);
    return {};
}

// A record with the same profile and path already present leaves the ledger unchanged (writable is
// not compared), and the ACL is still updated below.
Status grant_root_access(SandboxProfile& profile, const std::string& root, bool writable) {
    // The record first, so that a broker killed from here on leaves it.
    Status recorded = edit_ledger([&](std::vector<GrantRecord>& records) {
        for (const auto& r : records)
            if (r.profile == profile.name && r.path == root) return false;
        records.push_back(GrantRecord{profile.name, root, writable});
        return true;
    });
    if (!recorded) return recorded;

    // Then the access entry on the root; without it the record goes again.
    Status granted = [&]() -> Status {
        auto info = ps::get_named_security_info(root);
        if (!info) return fail(ROOT_DACL_READ_FAILED);
        // Read-only roots get GRANT_ACCESS_READ, writable ones GRANT_ACCESS_WRITE.
        return update_root_dacl(root, profile.sid, **info, AccessMode::Grant,
                                writable ? GRANT_ACCESS_WRITE : GRANT_ACCESS_READ);
    }();
    if (!granted) {
        (void)remove_grant_record(profile.name, root);
        return granted;
    }
    // Only roots whose ACL actually changed are listed here, and teardown walks this list.
    profile.granted_paths.push_back(root);
    return {};
}

Status remove_grant_record(std::string_view profile_name, std::string_view root) {
    return edit_ledger([&](std::vector<GrantRecord>& records) {
        // Removes every record for this profile and path, whatever its writable flag.
        std::erase_if(records,
                      [&](const GrantRecord& r) { return r.profile == profile_name && r.path == root; });
        return true;  // rewritten also when nothing was dropped
    });
}

Status revoke_root_access(const std::string& root, const Sid& sid) {
    auto info = ps::get_named_security_info(root);
    if (!info) return fail(ROOT_DACL_READ_FAILED);
    // A revoke carries no mask; the mode alone selects what set_entries_in_acl does.
    return update_root_dacl(root, sid, **info, AccessMode::Revoke, AccessMask::None);
}

void teardown_sandbox_profile(SandboxProfile& profile) noexcept {
    try {
        bool released = true;
        // Newest first. A failed revoke keeps its record and leaves the profile undeleted, but the
        // loop goes on to the older roots.
        for (auto it = profile.granted_paths.rbegin(); it != profile.granted_paths.rend(); ++it) {
            if (!revoke_root_access(*it, profile.sid)) {
                released = false;  // the record stays for a recovery run
                continue;
            }
            if (!remove_grant_record(profile.name, *it)) released = false;
        }
        // The ACL-record holder is forgotten only after the profile is gone, so a profile still in
        // place keeps its saved ACLs.
        if (released && ps::delete_app_container_profile(profile.name).ok()) {
            if (const auto records = acl_record_dir()) (void)ps::forget_acl_holder(*records, profile.sid.uid);
        }
    } catch (...) {
        // Teardown reports nothing; what is left stays for recovery.
    }
    // Cleared even after an exception, so a second teardown finds no paths to revoke.
    profile.sid = Sid{};
    profile.granted_paths.clear();
    profile.name.clear();
    profile.wide_name.clear();
}

// ---- recovery ---------------------------------------------------------------------------
Status run_recover() {
    // Collected outside the callback so that the result can be judged after the ledger is written.
    std::vector<GrantRecord> remaining;
    Status outcome = edit_ledger([&](std::vector<GrantRecord>& records) {
        std::map<std::string, std::vector<GrantRecord>> by_profile;
        // Records are moved into groups; the map visits profiles in name order.
        for (auto& r : records) by_profile[r.profile].push_back(std::move(r));

        for (auto& [name, list] : by_profile) {
            const auto sid = ps::derive_app_container_sid(name);
            // Without a SID nothing can be revoked, so every record of that profile is kept.
            if (!sid) {
                remaining.insert(remaining.end(), list.begin(), list.end());
                continue;
            }
            bool failed = false;
            for (const auto& r : list) {
                // A root that is gone counts as revoked; the way through the
                // folders above it is closed again all the same.
                if (!path_exists(r.path)) {
                    ps::remove_traverse_entries(r.path, sid->uid, acl_record_dir().value_or(std::string()));
                } else if (!revoke_root_access(r.path, *sid)) {
                    failed = true;
                }
            }
            // A profile with any failed revoke, or whose deletion fails, keeps its whole list,
            // including roots already revoked; a later run revokes those again.
            if (failed || !ps::delete_app_container_profile(name)) {
                remaining.insert(remaining.end(), list.begin(), list.end());
            } else if (const auto record_dir = acl_record_dir()) {
                (void)ps::forget_acl_holder(*record_dir, sid->uid);
            }
        }
        // Replaces the ledger with only the kept records; it is written back even when nothing
        // changed.
        records = remaining;
        return true;  // what is left is always written back
    });
    if (!outcome) return outcome;
    // The records are already written, but any record left makes the mode report failure.
    if (!remaining.empty()) return fail(STALE_GRANT_RECOVERY_FAILED);
    return {};
}

}  // namespace orvik::broker
