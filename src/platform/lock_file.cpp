/*
 * Opens a lock file, creating it only when the read-only open finds nothing there, and takes
 * non-blocking flock locks on its descriptor. Calls that a signal interrupts are retried, and a
 * lock held by another open file becomes SharingViolation.
 */
#include "orvik/platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>

namespace orvik::platform {

namespace {
// O_NONBLOCK keeps a FIFO in the data folder from blocking the open; it has no
// effect on regular files.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do { fd = ::open(path, flags, mode); } while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

Result<UniqueFd> open_lock_file(const std::string& path) {
    if (path.empty()) return SysError::NotFound;
    // The read-only open comes first, so an existing file the user may only read can still be
    // locked. Only ENOENT falls back to creating the file with mode 0600.
    int fd = open_retrying(path.c_str(), O_RDONLY | kOpenFlags, 0);
    if (fd < 0) {
        const int e = errno;
        if (e != ENOENT) return map_errno(e);
        fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
        if (fd < 0) return last_error();
    }
    // The descriptor is owned before fstat, so the failing returns below close it.
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return SysError::AccessDenied;
    return owned;
}

namespace {
Status try_flock(int fd, int kind) {
    int rc;
    do { rc = ::flock(fd, kind | LOCK_NB); } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    return errno == EWOULDBLOCK ? SysError::SharingViolation : last_error();
}
}  // namespace

Status try_lock_exclusive(int fd) { return try_flock(fd, LOCK_EX); }

Status try_lock_shared(int fd) { return try_flock(fd, LOCK_SH); }

}  // namespace orvik::platform
