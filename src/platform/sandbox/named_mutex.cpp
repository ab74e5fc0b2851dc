#include "orvik/platform/sandbox/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace orvik::platform::sandbox {

namespace {

// A folder only this user can put a file in: its own, not a link, and closed
// to writes by anyone else. Anything else could hold a lock file that another
// account made first.
bool private_folder(const std::string& dir) {
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> mutex_folder(const std::string& fallback) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = run && *run ? std::string(run) : fallback;
    if (dir.empty() || !private_folder(dir)) return std::nullopt;
    return dir;
}

}  // namespace

std::optional<std::string> NamedMutex::lock_file_path(std::string_view name, const std::string& fallback) {
    if (name.empty()) return std::nullopt;
    auto dir = mutex_folder(fallback);
    if (!dir) return std::nullopt;
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\') ? '-' : c;
    return *dir + "/" + file + ".lock";
}

std::optional<NamedMutex> NamedMutex::create(std::string_view name, const std::string& fallback) {
    const auto path = lock_file_path(name, fallback);
    if (!path) return std::nullopt;
    Fd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    // A lock file that is not this user's is refused, not used.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return NamedMutex(std::move(fd));
}

NamedMutex::Wait NamedMutex::wait(std::chrono::milliseconds timeout) {
    if (!fd_) return Wait::Failed;
    if (owned_) return Wait::Owned;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            owned_ = true;
            return Wait::Owned;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return Wait::Failed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Wait::Timeout;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void NamedMutex::release() noexcept {
    if (owned_ && fd_) ::flock(fd_.get(), LOCK_UN);
    owned_ = false;
}

}  // namespace orvik::platform::sandbox
