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

std::optional<std::string> mutex_folder() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run);
    const uid_t me = ::geteuid();
    std::string dir = "/tmp/named-mutex-" + std::to_string(me);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Another user could have made the folder first, or put a link there.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 0077) != 0)
        return std::nullopt;
    return dir;
}

}  // namespace

std::optional<std::string> NamedMutex::lock_file_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    auto dir = mutex_folder();
    if (!dir) return std::nullopt;
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\') ? '-' : c;
    return *dir + "/" + file + ".lock";
}

std::optional<NamedMutex> NamedMutex::create(std::string_view name) {
    const auto path = lock_file_path(name);
    if (!path) return std::nullopt;
    Fd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
