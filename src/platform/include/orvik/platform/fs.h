// File-system facilities the Windows file services stand for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik/common/result.h"

namespace orvik::platform {

// Outcomes that the callers distinguish; everything else is Other.
enum class SysError : std::uint8_t {
    None = 0,
    NotFound,          // ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
    AccessDenied,      // ERROR_ACCESS_DENIED
    SharingViolation,  // ERROR_SHARING_VIOLATION / ERROR_LOCK_VIOLATION
    NoSuchProcess,     // ERROR_INVALID_PARAMETER from OpenProcess
    AlreadyExists,     // ERROR_ALREADY_EXISTS / ERROR_FILE_EXISTS
    NotEmpty,          // ERROR_DIR_NOT_EMPTY
    Busy,              // a refusal that may pass when retried
    Other,
};
// The one place where errno values are mapped.
SysError map_errno(int err) noexcept;
SysError last_error() noexcept;  // map_errno(errno)

// What the facilities here return: success or a value, else one SysError.
using Status = orvik::Status<SysError>;
template <class T>
using Result = orvik::Result<T, SysError>;

enum class FileType : std::uint8_t { Missing, Regular, Directory, Link, Other };

struct FileInfo {
    FileType type = FileType::Missing;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;  // milliseconds since 1970, negative before
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;   // permission bits
    std::uint32_t owner = 0;  // user id of the owner
    std::uint32_t group = 0;  // group id of the entry
    std::uint64_t links = 0;  // hard links to the entry
};

// Metadata of the entry itself (a link is reported as Link).
Result<FileInfo> stat_no_follow(const std::string& path);
// Metadata of what the path resolves to.
Result<FileInfo> stat_follow(const std::string& path);
// The reparse-point test: a symbolic link.
bool is_link(const std::string& path);
// Metadata of an open descriptor, and of an entry of an open folder (a link
// is reported as Link).
Result<FileInfo> stat_fd(int fd);
Result<FileInfo> stat_at(int dir_fd, const std::string& name);
// Metadata of what an entry of an open folder resolves to.
Result<FileInfo> stat_at_follow(int dir_fd, const std::string& name);

// Whether only the running user (or root) can change an entry: owned by the
// effective user or root, no write bit for others, and a group write bit only
// for the owner's private group. A link's own bits mean nothing, so only its
// owner counts.
bool only_owner_can_change(const FileInfo& info);
// Whether a group lets no one but `owner` in: it lists no other member, and
// no other user has it as the primary group (the user-private-group layout).
bool group_is_private_to(std::uint32_t group, std::uint32_t owner);
// The same rule for a folder on the way to another entry: a sticky folder
// (such as /tmp) passes, since others can add entries there but not move or
// replace ours.
bool folder_on_the_way_is_safe(const FileInfo& info);
// Whether every folder above an absolute path is one that only the user or
// root can change; a sticky folder (such as /tmp) passes, since others can
// add entries there but not move or replace ours.
bool folders_above_are_safe(const std::string& absolute_path);
// Whether a folder and everything in it (walked without following links) can
// be changed only by the user or root. A walk that fails to read counts as
// unsafe.
bool tree_is_safe(const std::string& path);
// The same for a folder held open.
bool tree_is_safe_at(int dir_fd);

// Absolute path with every link resolved; fails for a missing path.
Result<std::string> canonical_path(const std::string& path);
// A path is absolute when it begins with the separator.
bool is_absolute(std::string_view path);
inline constexpr char SEPARATOR = '/';

// Path of the running program's executable.
std::optional<std::string> current_executable_path();
// Parent folder of a path ("" when there is none).
std::string parent_path(std::string_view path);
std::string join_path(std::string_view a, std::string_view b);
std::string_view file_name(std::string_view path);

}  // namespace orvik::platform
