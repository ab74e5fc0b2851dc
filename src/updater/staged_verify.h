// Checking a staging directory against its seal and its signed manifest, and
// the guarded whole-file read that the stage command shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "manifest.h"
#include "signature.h"

namespace orvik::updater {

inline constexpr std::string_view SEAL_SCHEMA = "orvik-update-seal/1";
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 2 * 1024 * 1024;
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16 * 1024;
inline constexpr std::uint64_t MAX_SEAL_BYTES = 16 * 1024;

struct VerifiedSeal {
    std::string schema;
    std::string manifest_sha256;
    std::string tree_sha256;
    std::string version;
    std::string channel;
};

// The whole file, or `code` when the entry (not followed when a link) is
// missing, a link or a directory, larger than `limit`, or unreadable.
Result<std::string> read_limited_file(const std::string& path, std::uint64_t limit, ErrorCode code);
// The same for an entry of a held folder.
Result<std::string> read_limited_file_at(int dir_fd, const std::string& name, std::uint64_t limit,
                                         ErrorCode code);

// The process id in a temporary name of ours: `name` is a stem that passes
// `stem_ok`, ".", decimal digits and `suffix`.
std::optional<std::uint32_t> temporary_owner(std::string_view name, std::string_view suffix,
                                             const std::function<bool(std::string_view)>& stem_ok);
// Whether the run that named a temporary is over: this run, or a process that
// no longer exists. Another live run's temporaries are left to it.
bool run_is_over(std::uint32_t pid);

// Compact JSON, keys in field order, no line feed.
Result<std::string> write_seal_json(const VerifiedSeal& seal);
// Object with each key once (others skipped) or an array of exactly five strings.
std::optional<VerifiedSeal> read_seal(std::string_view bytes);

// Relative paths compared component by component; "/" and "\" both separate.
using ExpectedPaths = std::set<std::vector<std::string>>;
std::vector<std::string> path_components(std::string_view path);

// Calls on_file with the relative path of every file below dir, directories
// walked, empty ones passing; an unlistable or unreadable entry, a link, or
// on_file saying false gives `code`.
Status walk_staging_files(const std::string& root, const std::string& dir, ErrorCode code,
                          const std::function<bool(std::vector<std::string>)>& on_file);

// The same below a held folder.
Status walk_staging_files_at(int dir_fd, ErrorCode code,
                             const std::function<bool(std::vector<std::string>)>& on_file);

Status check_staging_tree(const std::string& root, const std::string& dir, ExpectedPaths& expected);

// The identity of the staging folder that passed, for a caller that goes on
// to move it.
struct StagedFolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Also refuses a tree that another user could change: a folder above the
// root, the root, or a folder in it that others may write
// (STAGING_PATH_INVALID for the root and above, STAGING_TREE_INVALID
// inside), and a staged file or seal that is not a regular file with one
// link, owned by the user or root and writable by no one else
// (STAGED_FILE_INVALID, SEAL_INVALID).
Result<Manifest> verify_staged_release(const std::string& manifest_path, const std::string& signature_path,
                                       const std::string& staging_root, const VerifyKeys& keys,
                                       StagedFolderId* verified_root = nullptr);
// The same for a staging folder held open; `above_safe` tells whether the
// folders above it were judged safe when it was opened.
Result<Manifest> verify_staged_release_at(const std::string& manifest_path, const std::string& signature_path,
                                          int staging_fd, bool above_safe, const VerifyKeys& keys,
                                          StagedFolderId* verified_root = nullptr);

}  // namespace orvik::updater
