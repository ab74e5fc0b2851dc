#include "orvik/platform/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "orvik/platform/unique_fd.h"

namespace orvik::platform::fileio {
namespace {

void set(SysError* err, SysError value) {
    if (err) *err = value;
}

}  // namespace

bool read_up_to(int fd, std::size_t max, std::string& out, std::size_t size_hint) {
    const std::size_t start = out.size();
    std::size_t len = start;
    out.resize(start + std::min(max, size_hint > 0 ? size_hint : std::size_t{65536}));
    while (len - start < max) {
        if (len == out.size()) out.resize(start + std::min(max, 2 * (out.size() - start) + 4096));
        const ssize_t r = ::read(fd, out.data() + len, out.size() - len);
        if (r < 0) {
            if (errno == EINTR) continue;
            out.resize(len);
            return false;
        }
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    out.resize(len);
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<std::string> read_whole_file(const std::string& path, SysError* err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        set(err, last_error());
        return std::nullopt;
    }
    // The size is a hint: the file may grow or shrink while it is read.
    const std::size_t hint = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
    std::string out;
    if (!read_up_to(fd.get(), SIZE_MAX, out, hint)) {
        set(err, last_error());
        return std::nullopt;
    }
    set(err, SysError::None);
    return out;
}

bool write_whole_file(const std::string& path, std::string_view bytes, SysError* err) {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f || !write_all(f.get(), bytes.data(), bytes.size())) {
        set(err, last_error());
        return false;
    }
    const int fd = f.release();
    if (::close(fd) != 0) {
        set(err, last_error());
        return false;
    }
    set(err, SysError::None);
    return true;
}

bool write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes, SysError* err) {
    return write_whole_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), err);
}

bool remove_tree(const std::string& path, SysError* err) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    set(err, ec ? map_errno(ec.value()) : SysError::None);
    return !ec;
}

bool rename_replace(const std::string& from, const std::string& to, SysError* err) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set(err, last_error());
        return false;
    }
    set(err, SysError::None);
    return true;
}

bool remove_file(const std::string& path, SysError* err) {
    if (::unlink(path.c_str()) != 0) {
        set(err, last_error());
        return false;
    }
    set(err, SysError::None);
    return true;
}

SysError make_directories(const std::string& path, unsigned mode) {
    if (path.empty()) return SysError::NotFound;
    // The whole path first: its parents mostly exist already.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return SysError::None;
    int e = errno;
    if (e == ENOENT) {
        const std::string parent = parent_path(path);
        if (parent.empty() || parent == path) return SysError::NotFound;
        if (const SysError pe = make_directories(parent, mode); pe != SysError::None) return pe;
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return SysError::None;
        e = errno;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return SysError::None;
    // EEXIST: something else holds the name; ENOTDIR: something else holds a
    // name on the way.
    return e == EEXIST || e == ENOTDIR ? SysError::AlreadyExists : map_errno(e);
}

bool create_directories(const std::string& path, SysError* err) {
    const SysError e = make_directories(path, 0755);
    set(err, e == SysError::AlreadyExists ? SysError::NotFound : e);
    return e == SysError::None;
}

bool write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes, SysError* err) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        set(err, last_error());
        return false;
    }
    UniqueFd f(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f || !write_all(f.get(), bytes.data(), bytes.size()) || ::fsync(f.get()) != 0) {
        set(err, last_error());
        return false;
    }
    if (::close(f.release()) != 0) {
        set(err, last_error());
        return false;
    }
    set(err, SysError::None);
    return true;
}

bool write_new_file(const std::string& path, std::string_view bytes, SysError* err) {
    return write_new_file_at(AT_FDCWD, path, bytes, err);
}

bool sync_folder(const std::string& path) noexcept {
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

bool rename_durably_at(int dir_fd, const std::string& from, const std::string& to, SysError* err) {
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) {
        set(err, last_error());
        return false;
    }
    // The rename has happened; a failed flush only weakens its durability.
    (void)::fsync(dir_fd);
    set(err, SysError::None);
    return true;
}

bool rename_durably(const std::string& from, const std::string& to, SysError* err) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set(err, last_error());
        return false;
    }
    (void)sync_folder(parent_path(to));
    set(err, SysError::None);
    return true;
}

bool rename_no_replace(const std::string& from, const std::string& to, SysError* err) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        set(err, last_error());
        return false;
    }
    (void)sync_folder(parent_path(to));
    if (parent_path(from) != parent_path(to)) (void)sync_folder(parent_path(from));
    set(err, SysError::None);
    return true;
}

bool rename_no_replace_at(int dir_fd, const std::string& from, const std::string& to, SysError* err) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        set(err, last_error());
        return false;
    }
    (void)::fsync(dir_fd);
    set(err, SysError::None);
    return true;
}

bool exchange_entries(const std::string& a, const std::string& b, SysError* err) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        set(err, last_error());
        return false;
    }
    (void)sync_folder(parent_path(a));
    if (parent_path(a) != parent_path(b)) (void)sync_folder(parent_path(b));
    set(err, SysError::None);
    return true;
}

bool unlink_at(int dir_fd, const std::string& name) noexcept { return ::unlinkat(dir_fd, name.c_str(), 0) == 0; }

UniqueFd open_folder_no_follow(const std::string& path, SysError* err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    set(err, fd ? SysError::None : last_error());
    return fd;
}

UniqueFd open_folder_beneath(int root_fd, std::string_view relative, bool create, SysError* err) {
    UniqueFd current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        set(err, last_error());
        return {};
    }
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string name(relative.substr(start, slash - start));
        start = slash + 1;
        if (name.empty()) continue;
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) {
            set(err, SysError::NotFound);
            return {};
        }
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(current.get(), name.c_str(), flags));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                set(err, last_error());
                return {};
            }
            (void)::fsync(current.get());
            next.reset(::openat(current.get(), name.c_str(), flags));
        }
        if (!next) {
            // A link in the way reads as ELOOP or ENOTDIR: the path is not a folder here.
            set(err, last_error());
            return {};
        }
        current = std::move(next);
    }
    set(err, SysError::None);
    return current;
}

std::optional<std::vector<std::string>> list_directory(const std::string& path, SysError* err) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        set(err, last_error());
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                set(err, last_error());
                ::closedir(dir);
                return std::nullopt;
            }
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    set(err, SysError::None);
    return names;
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace orvik::platform::fileio
