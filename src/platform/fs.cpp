/*
 * Describes files for the rest of the platform layer: errno is folded into SysError, stat results
 * into FileInfo, and paths are split and joined as plain text. The ownership checks rest on
 * FileInfo. only_owner_can_change judges one entry, and folder_on_the_way_is_safe adapts it to
 * folders whose sticky bit limits what others may do. folders_above_are_safe applies that to every
 * ancestor, and tree_is_safe applies only_owner_can_change to everything below a folder.
 * group_is_private_to, consulted for group-writable entries, caches its answers in static state
 * shared by all threads under one mutex.
 */
#include "orvik/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik::platform {

// Several errno values fold into one SysError: ENOTDIR counts as NotFound and EROFS as
// AccessDenied. Anything not listed becomes Other.
SysError map_errno(int err) noexcept {
    switch (err) {
        case 0: return SysError::None;
        case ENOENT:
        case ENOTDIR: return SysError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return SysError::AccessDenied;
        case EWOULDBLOCK: return SysError::SharingViolation;
        case ESRCH: return SysError::NoSuchProcess;
        case EEXIST: return SysError::AlreadyExists;
        case ENOTEMPTY: return SysError::NotEmpty;
        case EBUSY:
        case ETXTBSY: return SysError::Busy;
        default: return SysError::Other;
    }
}

SysError last_error() noexcept { return map_errno(errno); }

namespace {
// A text with a NUL inside names no file here: handed to the system it would
// be cut short and name another one.
bool names_no_file(const std::string& path) { return path.find('\0') != std::string::npos; }

FileInfo to_info(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.type = FileType::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.type = FileType::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.type = FileType::Link;
    } else {
        info.type = FileType::Other;
    }
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Floor division keeps times before 1970 correct to the millisecond.
    const std::int64_t sec = st.st_mtim.tv_sec;
    const std::int64_t nsec = st.st_mtim.tv_nsec;
    info.mtime_ms = sec * 1000 + nsec / 1000000;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    // Keeps the permission bits with setuid, setgid and sticky. The file type bits are dropped,
    // because type already holds them.
    info.mode = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.links = st.st_nlink;
    return info;
}

// Shared by the lstat and stat variants; a path containing NUL is refused before the call.
Result<FileInfo> stat_with(int (*fn)(const char*, struct stat*), const std::string& path) {
    struct stat st;
    if (names_no_file(path)) return SysError::NotFound;
    if (fn(path.c_str(), &st) != 0) return last_error();
    return to_info(st);
}
}  // namespace

Result<FileInfo> stat_no_follow(const std::string& path) { return stat_with(::lstat, path); }

Result<FileInfo> stat_follow(const std::string& path) { return stat_with(::stat, path); }

bool is_link(const std::string& path) {
    struct stat st;
    return !names_no_file(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<FileInfo> stat_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    return to_info(st);
}

Result<FileInfo> stat_at(int dir_fd, const std::string& name) {
    struct stat st;
    if (names_no_file(name)) return SysError::NotFound;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return to_info(st);
}

Result<FileInfo> stat_at_follow(int dir_fd, const std::string& name) {
    struct stat st;
    if (names_no_file(name)) return SysError::NotFound;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return last_error();
    return to_info(st);
}

bool group_is_private_to(std::uint32_t gid, std::uint32_t owner) {
    // The answer for one pair does not change during a run; the user and
    // group lists are read once per pair.
    static std::mutex lock;
    static std::map<std::pair<std::uint32_t, std::uint32_t>, bool> known;
    const std::lock_guard<std::mutex> held(lock);
    // The lookup happens under the lock, so each pair is worked out once even across threads.
    if (const auto it = known.find({gid, owner}); it != known.end()) return it->second;
    bool only_owner = false;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pw_found = nullptr;
    struct group gr {};
    struct group* gr_found = nullptr;
    // A failed lookup, or a missing user or group, leaves false, and that answer is cached like
    // any other.
    if (::getpwuid_r(owner, &pw, buf.data(), buf.size(), &pw_found) == 0 && pw_found != nullptr) {
        const std::string owner_name = pw.pw_name;
        std::vector<char> gbuf(65536);
        if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gr_found) == 0 && gr_found != nullptr) {
            // The owner belongs to it, and no one else is listed.
            bool owner_in = pw.pw_gid == gid;
            only_owner = true;
            for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
                if (owner_name == *m) {
                    owner_in = true;
                } else {
                    only_owner = false;
                }
            }
            only_owner = only_owner && owner_in;
        }
        if (only_owner) {
            // No other account may have it as its primary group.
            ::setpwent();
            // Walks every account; the mutex keeps this walk from running in two threads at once.
            while (const passwd* other = ::getpwent()) {
                if (other->pw_gid == gid && other->pw_uid != owner) only_owner = false;
            }
            ::endpwent();
        }
    }
    known[{gid, owner}] = only_owner;
    return only_owner;
}

bool only_owner_can_change(const FileInfo& info) {
    // The entry must belong to root or to the effective user.
    if (info.owner != 0 && info.owner != static_cast<std::uint32_t>(::geteuid())) return false;
    // A link's own permission bits are not used, so only its owner decides.
    if (info.type == FileType::Link) return true;
    if ((info.mode & S_IWOTH) != 0) return false;
    // Group write is allowed only when the group holds no one but the owner.
    return (info.mode & S_IWGRP) == 0 || group_is_private_to(info.group, info.owner);
}

bool folder_on_the_way_is_safe(const FileInfo& info) {
    if (info.type != FileType::Directory) return false;
    FileInfo judged = info;
    // With the sticky bit, others cannot remove or rename entries they do not own, so group and
    // world write are disregarded. For example, a root-owned folder with mode 1777 is judged as
    // 0755.
    if ((judged.mode & S_ISVTX) != 0) judged.mode &= ~static_cast<std::uint32_t>(S_IWGRP | S_IWOTH);
    return only_owner_can_change(judged);
}

bool folders_above_are_safe(const std::string& absolute_path) {
    if (!is_absolute(absolute_path)) return false;
    // Walks up to "/": for "/a/b/c" it checks "/a/b", "/a" and "/". lstat is used, so a link among
    // them is not a Directory and fails.
    for (std::string dir = parent_path(absolute_path); !dir.empty(); dir = parent_path(dir)) {
        const auto info = stat_no_follow(dir);
        if (!info || !folder_on_the_way_is_safe(*info)) return false;
        if (dir == "/") break;
    }
    return true;
}

namespace {
// Walks by descriptors, so that a folder swapped for a link while it is walked
// is refused rather than followed.
bool tree_is_safe_below(int dir_fd, int depth) {
    if (depth > 4096) return false;
    // Reopening "." gives readdir a descriptor of its own, leaving dir_fd free for the stat and
    // openat calls below.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    bool safe = true;
    while (safe) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            // A null entry with errno still zero is the end of the listing; a set errno is a read
            // error and counts as unsafe.
            safe = errno == 0;
            break;
        }
        const std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        const auto info = stat_at(dir_fd, name);
        // Each entry is judged itself, without following it, so a link is judged by its owner
        // alone.
        if (!info || !only_owner_can_change(*info)) {
            safe = false;
        } else if (info->type == FileType::Directory) {
            const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A folder that cannot be opened without following, for example one replaced by a
            // link, counts as unsafe.
            safe = sub >= 0 && tree_is_safe_below(sub, depth + 1);
            if (sub >= 0) ::close(sub);
        }
    }
    ::closedir(dir);
    return safe;
}
}  // namespace

bool tree_is_safe(const std::string& path) {
    if (names_no_file(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool safe = tree_is_safe_at(fd);
    ::close(fd);
    return safe;
}

bool tree_is_safe_at(int dir_fd) {
    const auto info = stat_fd(dir_fd);
    return info && info->type == FileType::Directory && only_owner_can_change(*info) &&
           tree_is_safe_below(dir_fd, 0);
}

Result<std::string> canonical_path(const std::string& path) {
    if (path.empty() || names_no_file(path)) return SysError::NotFound;
    // With a null buffer, realpath allocates the result, which is then freed with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return last_error();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == SEPARATOR; }

std::optional<std::string> current_executable_path() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A length equal to the buffer size may be truncated, so it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == SEPARATOR) path.remove_suffix(1);
    const auto pos = path.rfind(SEPARATOR);
    if (pos == std::string_view::npos) return {};
    // "/a/b/" gives "/a", "/a" gives "/", and "a" or "/" give "".
    if (pos == 0) return path.size() > 1 ? "/" : "";
    return std::string(path.substr(0, pos));
}

std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    // The separator is added only when missing, so ("a","b") and ("a/","b") both give "a/b". b is
    // appended as it is.
    if (out.back() != SEPARATOR) out.push_back(SEPARATOR);
    out.append(b);
    return out;
}

std::string_view file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == SEPARATOR) path.remove_suffix(1);
    const auto pos = path.rfind(SEPARATOR);
    // "/a/b/" gives "b", "a" gives "a", and "/" gives "".
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace orvik::platform
