#include "orvik/platform/fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::platform {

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
    info.mode = st.st_mode & 07777;
    return info;
}

std::optional<FileInfo> stat_with(int (*fn)(const char*, struct stat*), const std::string& path, SysError* err) {
    struct stat st;
    if (names_no_file(path)) {
        if (err) *err = SysError::NotFound;
        return std::nullopt;
    }
    if (fn(path.c_str(), &st) != 0) {
        if (err) *err = last_error();
        return std::nullopt;
    }
    if (err) *err = SysError::None;
    return to_info(st);
}
}  // namespace

std::optional<FileInfo> stat_no_follow(const std::string& path, SysError* err) {
    return stat_with(::lstat, path, err);
}

std::optional<FileInfo> stat_follow(const std::string& path, SysError* err) {
    return stat_with(::stat, path, err);
}

bool is_link(const std::string& path) {
    struct stat st;
    return !names_no_file(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> canonical_path(const std::string& path, SysError* err) {
    if (path.empty() || names_no_file(path)) {
        if (err) *err = SysError::NotFound;
        return std::nullopt;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        if (err) *err = last_error();
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    if (err) *err = SysError::None;
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == SEPARATOR; }

std::optional<std::string> current_executable_path() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == SEPARATOR) path.remove_suffix(1);
    const auto pos = path.rfind(SEPARATOR);
    if (pos == std::string_view::npos) return {};
    if (pos == 0) return path.size() > 1 ? "/" : "";
    return std::string(path.substr(0, pos));
}

std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != SEPARATOR) out.push_back(SEPARATOR);
    out.append(b);
    return out;
}

std::string_view file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == SEPARATOR) path.remove_suffix(1);
    const auto pos = path.rfind(SEPARATOR);
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace orvik::platform
