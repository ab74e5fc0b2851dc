// The broker's three standard streams: one buffered standard-input reader
// shared by the request reader, the frame reader and the input relay; one
// line-buffered standard-output writer; unbuffered standard-error lines.
// Each stream has one process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace orvik::broker {

inline constexpr std::size_t STDIN_BUFFER_BYTES = 65'536;
inline constexpr std::size_t STDOUT_LINE_BUFFER_BYTES = 1'024;

// Makes descriptors 0, 1 and 2 usable: one that the process was started
// without is opened on the null device, so input reads as its end and output
// is accepted and discarded, and no later pipe can take its number. Ignores
// SIGPIPE so that a closed reader shows as a write error. Called first by main.
void prepare_standard_streams() noexcept;

enum class ReadStatus : std::uint8_t { Ok, End, Error };

class StdinReader {
public:
    // Holds the reader's lock; every read goes through one.
    class Lock {
    public:
        explicit Lock(StdinReader& r) : r_(r), guard_(r.mutex_) {}
        // Next byte; End at the end of input.
        ReadStatus read_byte(char& out) {
            if (r_.pos_ < r_.len_) {
                out = static_cast<char>(r_.buf_[r_.pos_++]);
                return ReadStatus::Ok;
            }
            return r_.read_byte_slow(out);
        }
        // Exactly n bytes; End when the input ends first.
        ReadStatus read_exact(char* dst, std::size_t n) { return r_.read_exact(dst, n); }
        // Up to max bytes: buffered bytes first, else one read of the stream.
        // Gives the count (0 at the end of input) or -1 with errno set; an
        // interrupted read is retried.
        long read_some(char* dst, std::size_t max) { return r_.read_some(dst, max); }
        // Zeroes the bytes already handed out of the buffer (they held secrets).
        void wipe_consumed() noexcept { r_.wipe_consumed(); }

    private:
        StdinReader& r_;
        std::lock_guard<std::mutex> guard_;
    };

    // Reads descriptor fd (tests may point it elsewhere).
    explicit StdinReader(int fd = 0);
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

private:
    ReadStatus read_byte_slow(char& out);
    ReadStatus read_exact(char* dst, std::size_t n);
    long read_some(char* dst, std::size_t max);
    bool fill();  // false at the end of input or on an error (error_ set)
    void wipe_consumed() noexcept;

    int fd_;
    std::mutex mutex_;
    unsigned char buf_[STDIN_BUFFER_BYTES];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool end_ = false;
    bool error_ = false;
};

// The process-wide standard-input reader (never destroyed: the input relay
// may still use it while the process ends).
StdinReader& standard_input();

class StdoutWriter {
public:
    class Lock {
    public:
        explicit Lock(StdoutWriter& w) : w_(w), guard_(w.mutex_) {}
        // Passes on everything up to and including the last line feed at once;
        // the rest waits in the buffer. False on a write error.
        bool write(std::string_view bytes) { return w_.write(bytes); }
        bool flush() { return w_.flush(); }

    private:
        StdoutWriter& w_;
        std::lock_guard<std::mutex> guard_;
    };

    explicit StdoutWriter(int fd = 1) : fd_(fd) {}
    StdoutWriter(const StdoutWriter&) = delete;
    StdoutWriter& operator=(const StdoutWriter&) = delete;

    // Flushes what waits in the buffer unless another thread holds the writer.
    void flush_at_exit() noexcept;

private:
    bool write(std::string_view bytes);
    bool flush();
    bool write_two(std::string_view a, std::string_view b);

    int fd_;
    std::mutex mutex_;
    char buf_[STDOUT_LINE_BUFFER_BYTES];
    std::size_t len_ = 0;
};

StdoutWriter& standard_output();

// Writes one whole line (the caller includes the line feed) to standard error
// with one write under the standard-error lock. False on a write error.
bool write_stderr_line(std::string_view line);

}  // namespace orvik::broker
