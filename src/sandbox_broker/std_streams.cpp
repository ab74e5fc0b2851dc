/*
 * Implements the broker's standard streams. prepare_standard_streams opens the null device on
 * whichever of descriptors 0 to 2 is missing and ignores SIGPIPE. StdinReader serves bytes from a
 * fixed buffer that fill refills from its descriptor once drained, and read_some reads straight
 * into the caller's memory when the buffer is empty. StdoutWriter keeps only an unfinished last
 * line in a small buffer and sends it, together with new complete lines, in one writev through
 * write_two. The reader, the writer and the stderr mutex are each heap-allocated once and never
 * freed.
 */
#include "std_streams.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <orvik/common/wipe.h>
#include <orvik/platform/file_ops.h>

namespace orvik::broker {

void prepare_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // A descriptor is skipped when it is open, or when the check fails for any reason other
        // than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is fd itself
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // When open returns another number, that descriptor is moved onto fd and closed. A failed
        // open leaves fd missing.
        if (got != fd && got >= 0) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

// ---- standard input --------------------------------------------------------

StdinReader::StdinReader(int fd) : fd_(fd) {}

bool StdinReader::fill() {
    // end_ and error_ are sticky: once either is set, no further read of the descriptor is made.
    if (end_ || error_) return false;
    for (;;) {
        const ssize_t r = ::read(fd_, buf_, sizeof buf_);
        if (r > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(r);
            return true;
        }
        if (r == 0) {
            end_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        // a descriptor that is not open reads as the end of input
        if (errno == EBADF) {
            end_ = true;
            return false;
        }
        error_ = true;
        return false;
    }
}

ReadStatus StdinReader::read_byte_slow(char& out) {
    if (!fill()) return error_ ? ReadStatus::Error : ReadStatus::End;
    out = static_cast<char>(buf_[pos_++]);
    return ReadStatus::Ok;
}

ReadStatus StdinReader::read_exact(char* dst, std::size_t n) {
    while (n > 0) {
        // Bytes copied before the input ends stay in dst. For example, with n = 10, 4 buffered
        // bytes and then end of input, 4 bytes are copied and End is returned.
        if (pos_ == len_ && !fill()) return error_ ? ReadStatus::Error : ReadStatus::End;
        const std::size_t take = std::min(n, len_ - pos_);
        std::memcpy(dst, buf_ + pos_, take);
        pos_ += take;
        dst += take;
        n -= take;
    }
    return ReadStatus::Ok;
}

long StdinReader::read_some(char* dst, std::size_t max) {
    if (max == 0) return 0;
    if (pos_ < len_) {
        const std::size_t take = std::min(max, len_ - pos_);
        std::memcpy(dst, buf_ + pos_, take);
        pos_ += take;
        return static_cast<long>(take);
    }
    if (end_) return 0;
    // The earlier failure inside fill left no errno for this call, so EIO is reported in its
    // place.
    if (error_) {
        errno = EIO;
        return -1;
    }
    // The buffer is empty: read straight into the caller's chunk.
    for (;;) {
        // Bytes read here bypass buf_, so wipe_consumed never reaches them.
        const ssize_t r = ::read(fd_, dst, max);
        if (r >= 0) {
            if (r == 0) end_ = true;
            return static_cast<long>(r);
        }
        if (errno == EINTR) continue;
        if (errno == EBADF) {
            end_ = true;
            return 0;
        }
        return -1;
    }
}

// Only the handed-out prefix [0, pos_) is zeroed; bytes still waiting in the buffer are kept.
void StdinReader::wipe_consumed() noexcept { secure_wipe(buf_, pos_); }

StdinReader& standard_input() {
    static StdinReader* reader = new StdinReader(0);
    return *reader;
}

// ---- standard output ---------------------------------------------------------

bool StdoutWriter::write_two(std::string_view a, std::string_view b) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    // Empty views are left out of the vector. When both are empty, count is 0 and no system call
    // is made.
    int first = a.empty() ? 1 : 0;
    int count = 2 - first;
    if (b.empty()) --count;
    while (count > 0) {
        const ssize_t w = ::writev(fd_, iov + first, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t done = static_cast<std::size_t>(w);
        // This loop steps past the vectors that were fully written. For example, with a = 5 and b
        // = 10 bytes and 7 written, it moves to b with done = 2, and b then resumes 2 bytes in
        // with 8 left.
        while (count > 0 && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
            --count;
        }
        if (count > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

bool StdoutWriter::write(std::string_view bytes) {
    const std::size_t nl = bytes.rfind('\n');
    if (nl != std::string_view::npos) {
        // Complete lines go out now, together with what waited before them.
        const std::string_view lines = bytes.substr(0, nl + 1);
        const std::string_view pending(buf_, len_);
        // len_ is cleared before the write, so after a failure the buffered bytes are not sent
        // again.
        len_ = 0;
        if (!write_two(pending, lines)) return false;
        bytes.remove_prefix(nl + 1);
    }
    if (bytes.empty()) return true;
    if (len_ + bytes.size() <= sizeof buf_) {
        std::memcpy(buf_ + len_, bytes.data(), bytes.size());
        len_ += bytes.size();
        return true;
    }
    // The unfinished line no longer fits: pass on the buffer, and keep the
    // tail only when it fits on its own.
    const std::string_view pending(buf_, len_);
    len_ = 0;
    // The comparison is strict. With a 1024-byte buffer holding 1000 bytes and a 100-byte tail,
    // the 1000 bytes are sent and the 100 are kept. A tail of 1024 bytes or more goes out at once,
    // together with the buffer.
    if (bytes.size() < sizeof buf_) {
        if (!write_two(pending, {})) return false;
        std::memcpy(buf_, bytes.data(), bytes.size());
        len_ = bytes.size();
        return true;
    }
    return write_two(pending, bytes);
}

bool StdoutWriter::flush() {
    const std::string_view pending(buf_, len_);
    len_ = 0;
    return write_two(pending, {});
}

void StdoutWriter::flush_at_exit() noexcept {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    (void)flush();
}

StdoutWriter& standard_output() {
    static StdoutWriter* writer = new StdoutWriter(1);
    return *writer;
}

// ---- standard error ------------------------------------------------------------

namespace {
std::mutex& stderr_mutex() {
    // The mutex is never destroyed, so it stays usable while static objects are being torn down.
    static std::mutex* m = new std::mutex;
    return *m;
}
}  // namespace

bool write_stderr_line(std::string_view line) {
    std::lock_guard<std::mutex> guard(stderr_mutex());
    return platform::fileio::write_all(2, line.data(), line.size());
}

}  // namespace orvik::broker
