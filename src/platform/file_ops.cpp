#include "orvik/platform/file_ops.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::platform::fileio {
namespace {

void set(SysError* err, SysError value) {
    if (err) *err = value;
}

// Owns one descriptor for the length of a call.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const char* p, std::size_t n) {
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

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, SysError* err) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        set(err, last_error());
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        set(err, last_error());
        return std::nullopt;
    }
    std::string out;
    // The size is a hint: the file may grow or shrink while it is read.
    std::size_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    out.resize(cap);
    std::size_t len = 0;
    while (true) {
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t r = ::read(f.fd, out.data() + len, out.size() - len);
        if (r < 0) {
            if (errno == EINTR) continue;
            set(err, last_error());
            return std::nullopt;
        }
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    out.resize(len);
    set(err, SysError::None);
    return out;
}

bool write_whole_file(const std::string& path, std::string_view bytes, SysError* err) {
    Fd f;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0 || !write_all(f.fd, bytes.data(), bytes.size())) {
        set(err, last_error());
        return false;
    }
    const int fd = f.fd;
    f.fd = -1;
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

bool create_directories(const std::string& path, SysError* err) {
    if (path.empty()) {
        set(err, SysError::NotFound);
        return false;
    }
    if (::mkdir(path.c_str(), 0755) == 0) {
        set(err, SysError::None);
        return true;
    }
    int e = errno;
    if (e == ENOENT) {
        const std::string parent = parent_path(path);
        if (!parent.empty() && parent != path && create_directories(parent, err)) {
            if (::mkdir(path.c_str(), 0755) == 0) {
                set(err, SysError::None);
                return true;
            }
            e = errno;
        } else {
            return false;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        set(err, SysError::None);
        return true;
    }
    set(err, map_errno(e == EEXIST ? ENOTDIR : e));
    return false;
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
