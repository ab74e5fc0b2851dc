// Named mutexes of the user's session, the counterpart of CreateMutexW and
// WaitForSingleObject on it.
//
// A named mutex is an exclusive flock on a lock file in a folder that only the
// user can write: XDG_RUNTIME_DIR when set, else a folder the caller names
// (beside what the mutex guards). Either is refused unless it belongs to the
// user, is not a link and is closed to others' writes, and so is a lock file
// that is not the user's own. A holder that dies releases it, which is the
// abandoned case.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik/platform/sandbox/fd.h"

namespace orvik::platform::sandbox {

class NamedMutex {
public:
    enum class Wait : std::uint8_t { Owned, Abandoned, Timeout, Failed };

    // Creates or opens the mutex; nullopt when neither works. `fallback` is
    // the folder of the lock file when XDG_RUNTIME_DIR is not set.
    static std::optional<NamedMutex> create(std::string_view name, const std::string& fallback);

    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;
    ~NamedMutex() { release(); }

    Wait wait(std::chrono::milliseconds timeout);
    // ReleaseMutex; the handle stays open until destruction.
    void release() noexcept;
    bool owned() const noexcept { return owned_; }

    // The lock file that stands for the name.
    static std::optional<std::string> lock_file_path(std::string_view name, const std::string& fallback);

private:
    explicit NamedMutex(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    bool owned_ = false;
};

}  // namespace orvik::platform::sandbox
