#include "apply.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "orvik/common/digest.h"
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

void sleep_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS)); }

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
bool rename_with_retry(const std::string& from, const std::string& to) {
    return move_with_retry([&] { return pf::fileio::rename_no_replace(from, to); });
}

// Both names keep a whole tree at every moment, so a crash between two moves
// can never leave the installation path empty.
bool exchange_with_retry(const std::string& a, const std::string& b) {
    return move_with_retry([&] { return pf::fileio::exchange_entries(a, b); });
}

bool same_folder(const std::string& path, const StagedFolderId& id) {
    const auto info = pf::stat_no_follow(path);
    return info && info->type == pf::FileType::Directory && info->device == id.device &&
           info->inode == id.inode;
}

// The version that the installation's own seal records; nullopt without a
// seal, INSTALL_ROOT_INVALID for a seal that cannot be read.
Result<std::optional<Version>> installed_version(const std::string& install_root) {
    const std::string seal_path = pf::join_path(install_root, SEAL_FILE_NAME);
    if (const auto info = pf::stat_no_follow(seal_path); !info) {
        if (info.error() == pf::SysError::NotFound) return std::optional<Version>();
        return code::INSTALL_ROOT_INVALID;
    }
    ORVIK_ASSIGN_OR_RETURN(const std::string bytes,
                           read_limited_file(seal_path, MAX_SEAL_BYTES, code::INSTALL_ROOT_INVALID));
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

Status rollback_install(const std::string& install_root, const std::string& rollback_dir,
                        const std::string& health_dir, const std::string& token, pf::Process* child,
                        ErrorCode failure) {
    if (child != nullptr) {
        child->terminate(1);
        (void)child->wait();
    }
    const std::string parent = pf::parent_path(install_root);
    const std::string name(pf::file_name(install_root));
    if (parent.empty() || name.empty() || !utf::is_valid_utf8(name)) return code::ROLLBACK_FAILED;
    const std::string failed_dir = pf::join_path(parent, name + ".failed-" + token);
    // The previous release goes back in one step; the new one then leaves the
    // rollback name for the failed-install folder.
    if (!exchange_with_retry(install_root, rollback_dir)) return code::ROLLBACK_FAILED;
    (void)rename_with_retry(rollback_dir, failed_dir);
    const auto info = pf::stat_no_follow(health_dir);
    if (pf::parent_path(health_dir) == parent &&
        pf::file_name(health_dir) == std::string(HEALTH_FOLDER_PREFIX) + token && info &&
        info->type == pf::FileType::Directory) {
        (void)pf::fileio::remove_tree(health_dir);
    }
    return failure;
}

}  // namespace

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

Status apply_staged_release(const ApplyArgs& args, const VerifyKeys& keys) {
    ORVIK_RETURN_IF_ERROR(validate_version_label(args.version_label));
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
    // One volume, so that both renames stay renames.
    if (install_info->device != staging_info->device) return code::SAME_VOLUME_REQUIRED;
    // The folder beside which the releases move, the installation and all it
    // holds must be beyond the reach of other users.
    if (!pf::folders_above_are_safe(*install_root) || !pf::tree_is_safe(*install_root)) {
        return code::INSTALL_ROOT_INVALID;
    }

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
    StagedFolderId verified{};
    const auto staged =
        verify_staged_release(args.manifest_path, args.signature_path, *staging_root, keys, &verified);
    if (!staged) return code::STAGED_RELEASE_INVALID;

    const std::string name(pf::file_name(*install_root));
    if (name.empty() || !utf::is_valid_utf8(name)) return code::INSTALL_ROOT_INVALID;
    const std::string rollback_dir = pf::join_path(parent, name + ".rollback-" + args.version_label);
    if (pf::stat_follow(rollback_dir)) return code::ROLLBACK_PATH_EXISTS;
    // A sealed installation is never replaced by a release that is not newer.
    ORVIK_ASSIGN_OR_RETURN(const std::optional<Version> installed, installed_version(*install_root));
    if (installed) {
        const auto next = parse_version(staged->version);
        if (!next) return code::VERSION_INVALID;
        if (!(*next > *installed)) return code::VERSION_NOT_NEWER;
    }
    ORVIK_ASSIGN_OR_RETURN(const std::string token, new_health_token());
    const std::string health_dir = pf::join_path(parent, std::string(HEALTH_FOLDER_PREFIX) + token);
    if (pf::stat_no_follow(health_dir)) return code::HEALTH_PATH_EXISTS;
    if (::mkdir(health_dir.c_str(), 0755) != 0) return code::HEALTH_PATH_UNAVAILABLE;

    // Only the folder that was verified moves into place.
    if (!same_folder(*staging_root, verified)) {
        ::rmdir(health_dir.c_str());
        return code::STAGED_RELEASE_INVALID;
    }
    // One exchange puts the new release in place and the previous one at the
    // staging path; only then does the previous one move to its rollback name.
    if (!exchange_with_retry(*staging_root, *install_root)) {
        ::rmdir(health_dir.c_str());
        return code::INSTALL_LOCKED;
    }
    if (!same_folder(*install_root, verified) || !rename_with_retry(*staging_root, rollback_dir)) {
        (void)exchange_with_retry(*staging_root, *install_root);
        ::rmdir(health_dir.c_str());
        return code::INSTALL_SWAP_FAILED;
    }

    const std::string new_executable = pf::join_path(*install_root, exe_relative);
    pf::ProcessOptions options;
    options.std_input = pf::StdStream::Null;
    options.std_output = pf::StdStream::Null;
    options.std_error = pf::StdStream::Null;
    options.working_dir = *install_root;
    auto child = pf::Process::start(
        new_executable, {"--update-health-token", token, "--update-health-dir", health_dir}, options);
    if (!child) {
        return rollback_install(*install_root, rollback_dir, health_dir, token, nullptr,
                                code::HEALTH_PROCESS_START_FAILED);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(HEALTH_WAIT_SECONDS);
    const std::string ack_path = pf::join_path(health_dir, token + ".ok");
    if (Status s = await_health_ack(*child, ack_path, deadline); !s) {
        return rollback_install(*install_root, rollback_dir, health_dir, token, &*child, s.error());
    }
    (void)pf::fileio::remove_tree(health_dir);
    // The new instance runs on: its handles are let go without waiting.
    child->release();
    return {};
}

}  // namespace orvik::updater
