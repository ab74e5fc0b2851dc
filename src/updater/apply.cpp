#include "apply.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "orvik/common/decimal.h"
#include "orvik/common/digest.h"
#include "orvik/common/json.h"
#include "orvik/common/path_text.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/process.h"
#include "staged_verify.h"

namespace orvik::updater {

namespace pf = orvik::platform;
using Clock = std::chrono::steady_clock;

namespace {

namespace fio = pf::fileio;

void sleep_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS)); }

// One entry of a held folder: the folder's descriptor and the entry's name.
struct Place {
    int dir = -1;
    std::string name;
};

// A move refused as busy (access, sharing or lock violation) is tried again
// for a while: a file of the old release may still be open for a moment.
template <class Move>
bool move_with_retry(Move move) {
    const auto start = Clock::now();
    for (;;) {
        const pf::Status moved = move();
        if (moved) return true;
        const pf::SysError err = moved.error();
        const bool busy = err == pf::SysError::AccessDenied || err == pf::SysError::SharingViolation ||
                          err == pf::SysError::Busy;
        if (!busy || Clock::now() - start >= std::chrono::seconds(RENAME_RETRY_SECONDS)) return false;
        sleep_poll();
    }
}

// Moves to a name that must be free: an entry that appeared there since it was
// tested (even an empty folder) is never replaced.
bool rename_with_retry(const Place& from, const Place& to) {
    return move_with_retry(
        [&] { return fio::rename_no_replace_between(from.dir, from.name, to.dir, to.name); });
}

struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// The folder at a place, not following a link; nothing for anything else.
std::optional<FolderId> folder_at(const Place& place) {
    const auto info = pf::stat_at(place.dir, place.name);
    if (!info || info->type != pf::FileType::Directory) return std::nullopt;
    return FolderId{info->device, info->inode};
}

bool is_free(const Place& place) {
    const auto info = pf::stat_at(place.dir, place.name);
    return !info && info.error() == pf::SysError::NotFound;
}

// What an apply records beside the installation before it moves anything, so
// that the next run can finish or undo it after a crash. The name holds a
// colon, which no release path and no folder name of ours contains.
constexpr std::string_view JOURNAL_PREFIX = ".orvik-update-journal:";
constexpr std::string_view JOURNAL_SCHEMA = "orvik-update-journal/1";
constexpr std::string_view PHASE_SWAP = "swap";
constexpr std::string_view PHASE_ACKNOWLEDGED = "acknowledged";
constexpr std::uint64_t MAX_JOURNAL_BYTES = 64 * 1024;

struct Journal {
    std::string phase;
    std::string staging;   // canonical staging root the new release came from
    std::string rollback;  // names in the installation's parent folder
    std::string failed;
    std::string health;
    FolderId previous;  // the installed release
    FolderId next;      // the staged release
    std::uint64_t trial_pid = 0;
    std::uint64_t trial_start = 0;  // the trial process's start time, in clock ticks after boot
};

std::string journal_name(std::string_view install_name) {
    return std::string(JOURNAL_PREFIX) + std::string(install_name);
}

// Written whole beside the installation and renamed into place, then flushed:
// the record is either the old one or the new one, never torn.
bool write_journal(int parent_fd, const std::string& name, const Journal& j) {
    json::Writer w;
    w.begin_object()
        .key("schema")
        .string(JOURNAL_SCHEMA)
        .key("phase")
        .string(j.phase)
        .key("staging")
        .string(j.staging)
        .key("rollback")
        .string(j.rollback)
        .key("failed")
        .string(j.failed)
        .key("health")
        .string(j.health)
        .key("previous_device")
        .u64(j.previous.device)
        .key("previous_inode")
        .u64(j.previous.inode)
        .key("next_device")
        .u64(j.next.device)
        .key("next_inode")
        .u64(j.next.inode)
        .key("trial_pid")
        .u64(j.trial_pid)
        .key("trial_start")
        .u64(j.trial_start)
        .end_object();
    const std::string temp = name + "." + std::to_string(fio::current_process_id()) + ".tmp";
    if (!fio::write_new_file_at(parent_fd, temp, w.take()) ||
        !fio::rename_durably_at(parent_fd, temp, name)) {
        (void)fio::unlink_at(parent_fd, temp);
        return false;
    }
    return true;
}

std::optional<Journal> read_journal(int parent_fd, const std::string& name) {
    const auto bytes = read_limited_file_at(parent_fd, name, MAX_JOURNAL_BYTES, code::ROLLBACK_FAILED);
    if (!bytes) return std::nullopt;
    const auto v = json::parse(*bytes);
    if (!v) return std::nullopt;
    Journal j;
    std::string schema;
    const json::Need req = json::Need::Required;
    if (!json::read_record(
            *v,
            {json::field("schema", schema, req), json::field("phase", j.phase, req),
             json::field("staging", j.staging, req), json::field("rollback", j.rollback, req),
             json::field("failed", j.failed, req), json::field("health", j.health, req),
             json::field("previous_device", j.previous.device, req),
             json::field("previous_inode", j.previous.inode, req),
             json::field("next_device", j.next.device, req), json::field("next_inode", j.next.inode, req),
             json::field("trial_pid", j.trial_pid, req), json::field("trial_start", j.trial_start, req)}) ||
        schema != JOURNAL_SCHEMA) {
        return std::nullopt;
    }
    return j;
}

void remove_journal(int parent_fd, const std::string& name) {
    if (fio::unlink_at(parent_fd, name)) (void)::fsync(parent_fd);
}

// A plain name of a folder entry: no separator, not "." or "..".
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Removes the health folder of a token, and only a real folder of that name.
void remove_health_folder(int parent_fd, const std::string& name) {
    if (!name.starts_with(HEALTH_FOLDER_PREFIX) || !plain_name(name)) return;
    if (const auto info = pf::stat_at(parent_fd, name); info && info->type == pf::FileType::Directory) {
        (void)fio::remove_entry_at(parent_fd, name);
    }
}

// The start time of a process in clock ticks after boot (field 22 of its
// stat line), which tells it from a later process that got the same id.
std::optional<std::uint64_t> process_start_time(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto text = fio::read_file_at(AT_FDCWD, path, 4096, true);
    if (!text) return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the name start at 3 (the state).
    std::size_t pos = close + 2;
    for (int field = 3; field < 22; ++field) {
        pos = text->find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    const std::size_t end = text->find(' ', pos);
    return parse_unsigned_decimal(std::string_view(*text).substr(pos, end - pos), UINT64_MAX);
}

// Ends the group of a trial that a crashed run left running, and only when
// its leader is still the process that run started.
void end_orphaned_trial(const Journal& j) {
    if (j.trial_pid == 0 || j.trial_pid > 0x7FFF'FFFF) return;
    const int pid = static_cast<int>(j.trial_pid);
    const auto start = process_start_time(pid);
    if (!start || *start != j.trial_start) return;
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
}

// The version that the installation's own seal records; nullopt without a
// seal, INSTALL_ROOT_INVALID for a seal that cannot be read.
Result<std::optional<Version>> installed_version(int install_fd) {
    const std::string seal_name(SEAL_FILE_NAME);
    if (const auto info = pf::stat_at(install_fd, seal_name); !info) {
        if (info.error() == pf::SysError::NotFound) return std::optional<Version>();
        return code::INSTALL_ROOT_INVALID;
    }
    ORVIK_ASSIGN_OR_RETURN(
        const std::string bytes,
        read_limited_file_at(install_fd, seal_name, MAX_SEAL_BYTES, code::INSTALL_ROOT_INVALID));
    const auto seal = read_seal(bytes);
    if (!seal) return code::INSTALL_ROOT_INVALID;
    auto version = parse_version(seal->version);
    if (!version) return code::INSTALL_ROOT_INVALID;
    return std::optional<Version>(*version);
}

Status await_health_ack(pf::Process& child, const std::string& ack_path, Clock::time_point deadline) {
    for (;;) {
        if (const auto info = pf::stat_no_follow(ack_path);
            info && info->type != pf::FileType::Directory && info->type != pf::FileType::Link) {
            return {};
        }
        const auto exited = child.exit_code();
        if (!exited) return code::HEALTH_PROCESS_STATUS_FAILED;
        if (*exited) return code::HEALTH_PROCESS_EXITED;
        if (Clock::now() >= deadline) return code::HEALTH_TIMEOUT;
        sleep_poll();
    }
}

// The places an apply works with, every one beneath a held folder.
struct ApplyPlaces {
    pf::UniqueFd parent_fd;   // the installation's parent folder
    pf::UniqueFd staging_fd;  // the staging root's parent folder
    Place install, rollback, failed, health, staging;
    std::string journal;
};

// Puts the previous release back at the installation root and the new one
// back at the staging path (or, when that is taken, in the failed-install
// folder). Success when the previous release is in place afterwards.
bool restore_previous(const ApplyPlaces& p, const FolderId& previous, const FolderId& next) {
    if (folder_at(p.install) == next) {
        if (folder_at(p.staging) == previous) {
            if (!fio::exchange_between(p.install.dir, p.install.name, p.staging.dir, p.staging.name)) {
                if (!rename_with_retry(p.install, p.failed) || !rename_with_retry(p.staging, p.install))
                    return false;
                (void)rename_with_retry(p.failed, p.staging);
            }
        } else if (!(is_free(p.staging) && rename_with_retry(p.install, p.staging)) &&
                   !rename_with_retry(p.install, p.failed)) {
            return false;
        }
    }
    if (is_free(p.install)) {
        if (folder_at(p.rollback) == previous) {
            (void)rename_with_retry(p.rollback, p.install);
        } else if (folder_at(p.staging) == previous) {
            (void)rename_with_retry(p.staging, p.install);
        }
    }
    return folder_at(p.install) == previous;
}

// Opens the folder that holds a canonical path, with links refused and only
// when no other user could change it or anything above it.
std::optional<pf::UniqueFd> open_safe_parent(const std::string& canonical) {
    const std::string parent = pf::parent_path(canonical);
    if (parent.empty()) return std::nullopt;
    auto held = fio::open_folder_refusing_links(parent, false);
    if (!held || !held->above_safe) return std::nullopt;
    const auto info = pf::stat_fd(held->fd.get());
    if (!info || !pf::folder_on_the_way_is_safe(*info)) return std::nullopt;
    return std::move(held->fd);
}

Status rollback_install(const ApplyPlaces& p, const Journal& journal, pf::Process* child, ErrorCode failure) {
    if (child != nullptr) {
        // The whole group: a program the new instance started ends with it.
        child->terminate_job(1);
        (void)child->wait();
    }
    if (!utf::is_valid_utf8(p.install.name)) return code::ROLLBACK_FAILED;
    if (!rename_with_retry(p.install, p.failed)) return code::ROLLBACK_FAILED;
    if (!rename_with_retry(p.rollback, p.install)) {
        (void)rename_with_retry(p.failed, p.install);
        return code::ROLLBACK_FAILED;
    }
    remove_health_folder(p.parent_fd.get(), journal.health);
    remove_journal(p.parent_fd.get(), p.journal);
    return failure;
}

}  // namespace

Status recover_interrupted_apply(const std::string& install_root) {
    // The journal lies beside the canonical installation root; while a crash
    // left that name empty, beside the canonical parent and the same name.
    std::string canonical;
    if (const auto resolved = pf::canonical_path(install_root)) {
        canonical = *resolved;
    } else {
        std::string trimmed = install_root;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const std::string parent = pf::parent_path(trimmed);
        const auto resolved_parent = pf::canonical_path(parent.empty() ? "." : parent);
        if (!resolved_parent) return {};
        canonical = pf::join_path(*resolved_parent, pf::file_name(trimmed));
    }
    const std::string name(pf::file_name(canonical));
    if (!plain_name(name)) return {};
    auto parent_fd = open_safe_parent(canonical);
    // Names beside an installation that others could change are not acted on;
    // the checks that follow refuse such an installation anyway.
    if (!parent_fd) return {};
    ApplyPlaces p;
    p.parent_fd = std::move(*parent_fd);
    p.journal = journal_name(name);
    // A record's temporary that a killed run left is never the record.
    if (const auto names = fio::list_directory_at(p.parent_fd.get())) {
        for (const std::string& entry : *names) {
            const auto pid =
                temporary_owner(entry, ".tmp", [&](std::string_view stem) { return stem == p.journal; });
            if (pid && run_is_over(*pid)) (void)fio::unlink_at(p.parent_fd.get(), entry);
        }
    }
    if (is_free(Place{p.parent_fd.get(), p.journal})) return {};
    const auto journal = read_journal(p.parent_fd.get(), p.journal);
    if (!journal || !plain_name(journal->rollback) || !plain_name(journal->failed) ||
        !pf::is_absolute(journal->staging)) {
        return code::ROLLBACK_FAILED;
    }
    if (journal->phase == PHASE_ACKNOWLEDGED) {
        remove_health_folder(p.parent_fd.get(), journal->health);
        remove_journal(p.parent_fd.get(), p.journal);
        return {};
    }
    end_orphaned_trial(*journal);
    auto staging_parent = open_safe_parent(journal->staging);
    if (!staging_parent) return code::ROLLBACK_FAILED;
    p.staging_fd = std::move(*staging_parent);
    p.install = Place{p.parent_fd.get(), name};
    p.rollback = Place{p.parent_fd.get(), journal->rollback};
    p.failed = Place{p.parent_fd.get(), journal->failed};
    p.staging = Place{p.staging_fd.get(), std::string(pf::file_name(journal->staging))};
    if (!restore_previous(p, journal->previous, journal->next)) return code::ROLLBACK_FAILED;
    remove_health_folder(p.parent_fd.get(), journal->health);
    remove_journal(p.parent_fd.get(), p.journal);
    return {};
}

Status validate_version_label(std::string_view label) {
    if (label.empty() || label.size() > 64) return code::VERSION_INVALID;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return code::VERSION_INVALID;
    }
    return {};
}

Status wait_for_exit(std::optional<std::uint32_t> first, std::optional<std::uint32_t> second) {
    const auto deadline = Clock::now() + std::chrono::seconds(PROCESS_EXIT_WAIT_SECONDS);
    for (;;) {
        bool running = false;
        for (const auto& pid : {first, second}) {
            if (!pid) continue;
            // A process that has exited but is not yet reaped has exited.
            if (const pf::Status live = pf::process_is_live(static_cast<int>(*pid)); live) {
                running = true;
            } else if (live.error() != pf::SysError::NoSuchProcess) {
                return code::PROCESS_STATUS_FAILED;
            }
        }
        if (!running) return {};
        if (Clock::now() >= deadline) return code::PROCESS_EXIT_TIMEOUT;
        sleep_poll();
    }
}

Result<std::string> new_health_token() {
    std::uint8_t bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return code::HEALTH_TOKEN_UNAVAILABLE;
        }
        got += static_cast<std::size_t>(n);
    }
    return digest::to_hex(bytes);
}

Status same_volume(const std::string& install_root, const std::string& staging_root) {
    // One file system, so that every move is a rename.
    const auto a = pf::stat_follow(install_root);
    const auto b = pf::stat_follow(staging_root);
    if (!a || !b || a->device != b->device) return code::SAME_VOLUME_REQUIRED;
    return {};
}

pf::Result<pf::Process> start_health_child(const std::string& executable, const std::string& token,
                                           const std::string& health_dir, const std::string& install_root,
                                           const std::function<void(int pid)>& before_run) {
    pf::ProcessOptions options;
    options.std_input = pf::StdStream::Null;
    options.std_output = pf::StdStream::Null;
    options.std_error = pf::StdStream::Null;
    options.working_dir = install_root;
    // A group of its own, so that a failed trial ends every process it
    // started; on success the group runs on without the updater.
    options.own_group = true;
    if (before_run) {
        options.before_exec = [&](int pid) {
            before_run(pid);
            return true;
        };
    }
    return pf::Process::start(executable, {"--update-health-token", token, "--update-health-dir", health_dir},
                              options);
}

Status apply_staged_release(const ApplyArgs& args, const VerifyKeys& keys) {
    ORVIK_RETURN_IF_ERROR(validate_version_label(args.version_label));
    // An apply that a crash interrupted is finished or undone before this one
    // looks at anything.
    ORVIK_RETURN_IF_ERROR(recover_interrupted_apply(args.install_root));
    const auto install_root = pf::canonical_path(args.install_root);
    if (!install_root) return code::INSTALL_ROOT_INVALID;
    const auto staging_root = pf::canonical_path(args.staging_root);
    if (!staging_root) return code::STAGING_ROOT_INVALID;
    const auto install_info = pf::stat_follow(*install_root);
    const auto staging_info = pf::stat_follow(*staging_root);
    if (!install_info || install_info->type != pf::FileType::Directory || !staging_info ||
        staging_info->type != pf::FileType::Directory) {
        return code::INSTALL_ROOT_INVALID;
    }
    const std::string parent = pf::parent_path(*install_root);
    if (parent.empty() || *install_root == "/") return code::INSTALL_ROOT_INVALID;
    ORVIK_RETURN_IF_ERROR(same_volume(*install_root, *staging_root));
    // The folder beside which the releases move, the installation and all it
    // holds must be beyond the reach of other users; each is held open from
    // its check on.
    auto parent_fd = open_safe_parent(*install_root);
    if (!parent_fd) return code::INSTALL_ROOT_INVALID;
    const std::string name(pf::file_name(*install_root));
    const auto install = fio::open_folder_refusing_links(*install_root, false);
    if (!install || !pf::tree_is_safe_at(install->fd.get())) return code::INSTALL_ROOT_INVALID;

    const std::string exe_arg =
        pf::is_absolute(args.executable) ? args.executable : pf::join_path(*install_root, args.executable);
    const auto executable = pf::canonical_path(exe_arg);
    if (!executable) return code::EXECUTABLE_INVALID;
    const auto exe_info = pf::stat_follow(*executable);
    if (!path_text::is_below(*executable, *install_root) || !exe_info ||
        exe_info->type != pf::FileType::Regular) {
        return code::EXECUTABLE_OUTSIDE_INSTALL;
    }
    const std::string exe_relative = executable->substr(install_root->size() + 1);

    ORVIK_RETURN_IF_ERROR(wait_for_exit(args.first_pid, args.second_pid));
    auto staging_parent = open_safe_parent(*staging_root);
    auto staging = fio::open_folder_refusing_links(*staging_root, false);
    if (!staging_parent || !staging) return code::STAGED_RELEASE_INVALID;
    StagedFolderId verified{};
    const auto staged = verify_staged_release_at(args.manifest_path, args.signature_path, staging->fd.get(),
                                                 staging->above_safe, keys, &verified);
    if (!staged) return code::STAGED_RELEASE_INVALID;

    if (name.empty() || !utf::is_valid_utf8(name)) return code::INSTALL_ROOT_INVALID;
    ApplyPlaces p;
    p.parent_fd = std::move(*parent_fd);
    p.staging_fd = std::move(*staging_parent);
    p.install = Place{p.parent_fd.get(), name};
    p.rollback = Place{p.parent_fd.get(), name + ".rollback-" + args.version_label};
    p.staging = Place{p.staging_fd.get(), std::string(pf::file_name(*staging_root))};
    p.journal = journal_name(name);
    if (pf::stat_at_follow(p.rollback.dir, p.rollback.name)) return code::ROLLBACK_PATH_EXISTS;
    // A sealed installation is never replaced by a release that is not newer.
    ORVIK_ASSIGN_OR_RETURN(const std::optional<Version> installed, installed_version(install->fd.get()));
    if (installed) {
        const auto next = parse_version(staged->version);
        if (!next) return code::VERSION_INVALID;
        if (!(*next > *installed)) return code::VERSION_NOT_NEWER;
    }
    ORVIK_ASSIGN_OR_RETURN(const std::string token, new_health_token());
    const std::string health_name = std::string(HEALTH_FOLDER_PREFIX) + token;
    const std::string health_dir = pf::join_path(parent, health_name);
    p.health = Place{p.parent_fd.get(), health_name};
    p.failed = Place{p.parent_fd.get(), name + ".failed-" + token};
    if (pf::stat_at(p.health.dir, p.health.name)) return code::HEALTH_PATH_EXISTS;
    // Only the folder that was verified moves into place.
    const auto previous = folder_at(p.install);
    const FolderId next{verified.device, verified.inode};
    if (!previous || folder_at(p.staging) != next) return code::STAGED_RELEASE_INVALID;
    // Recorded durably before anything is made or moved beside the
    // installation: a crash from here on is finished or undone by the next
    // run. A record that cannot be written counts, like the health folder, as
    // the parent folder refusing it.
    Journal journal{std::string(PHASE_SWAP),
                    *staging_root,
                    p.rollback.name,
                    p.failed.name,
                    health_name,
                    *previous,
                    next,
                    0,
                    0};
    if (!write_journal(p.parent_fd.get(), p.journal, journal)) return code::HEALTH_PATH_UNAVAILABLE;
    if (::mkdirat(p.health.dir, p.health.name.c_str(), 0755) != 0) {
        remove_journal(p.parent_fd.get(), p.journal);
        return code::HEALTH_PATH_UNAVAILABLE;
    }
    auto drop_health = [&] { (void)::unlinkat(p.health.dir, p.health.name.c_str(), AT_REMOVEDIR); };
    auto abandon = [&](ErrorCode failure) -> Status {
        drop_health();
        if (folder_at(p.install) == *previous) remove_journal(p.parent_fd.get(), p.journal);
        return failure;
    };
    // One exchange puts the new release in place while the installation path
    // always holds a whole release; the previous one then takes its rollback
    // name. Where the file system cannot exchange (or refuses), the two
    // renames follow instead, each failure with its own code.
    if (fio::exchange_between(p.staging.dir, p.staging.name, p.install.dir, p.install.name)) {
        if (!rename_with_retry(p.staging, p.rollback)) {
            (void)move_with_retry([&] {
                return fio::exchange_between(p.staging.dir, p.staging.name, p.install.dir, p.install.name);
            });
            return abandon(code::INSTALL_LOCKED);
        }
    } else {
        if (!rename_with_retry(p.install, p.rollback)) return abandon(code::INSTALL_LOCKED);
        if (!rename_with_retry(p.staging, p.install)) {
            (void)rename_with_retry(p.rollback, p.install);
            return abandon(code::INSTALL_SWAP_FAILED);
        }
    }
    if (folder_at(p.install) != next) {
        (void)restore_previous(p, *previous, next);
        return abandon(code::INSTALL_SWAP_FAILED);
    }

    const std::string new_executable = pf::join_path(*install_root, exe_relative);
    // The trial's process is recorded before it runs, so that a run after a
    // crash at any moment of the trial can end it.
    auto child = start_health_child(new_executable, token, health_dir, *install_root, [&](int pid) {
        if (const auto start = process_start_time(pid)) {
            journal.trial_pid = static_cast<std::uint64_t>(pid);
            journal.trial_start = *start;
            (void)write_journal(p.parent_fd.get(), p.journal, journal);
        }
    });
    if (!child) return rollback_install(p, journal, nullptr, code::HEALTH_PROCESS_START_FAILED);
    const auto deadline = Clock::now() + std::chrono::seconds(HEALTH_WAIT_SECONDS);
    const std::string ack_path = pf::join_path(health_dir, token + ".ok");
    if (Status s = await_health_ack(*child, ack_path, deadline); !s) {
        return rollback_install(p, journal, &*child, s.error());
    }
    // Acknowledged: from this record on, the new release stays.
    journal.phase = std::string(PHASE_ACKNOWLEDGED);
    if (!write_journal(p.parent_fd.get(), p.journal, journal)) remove_journal(p.parent_fd.get(), p.journal);
    remove_health_folder(p.parent_fd.get(), health_name);
    remove_journal(p.parent_fd.get(), p.journal);
    // The new instance runs on: its handles are let go without waiting.
    child->release();
    return {};
}

}  // namespace orvik::updater
