// Reads a file in blocks and hands matching lines and their context to the
// sink, each line once. A UTF-16 file (by its byte-order mark) is searched as
// its UTF-8 form, transcoded block by block. A block holding a NUL byte ends
// the file: nothing of that block is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "matcher.h"
#include "sink.h"
#include "utf16_decoder.h"

namespace orvik::fs {

inline constexpr std::size_t READ_BLOCK = 256 * 1024;

// Reads up to cap bytes into dst, never past the length the file had when it
// was opened (left: what remains of it). Sets eof at the end; -1 on a read error.
std::int64_t read_block(int fd, char* dst, std::size_t cap, std::uint64_t& left, bool& eof);

class LineSearcher {
public:
    LineSearcher(const Matcher& m, std::size_t context) : matcher_(m), context_(context) {}

    // size: the length the file had when opened; nothing past it is read.
    // stop is asked before every block but the first (the walk has just
    // asked): true gives the rest of the file up.
    template <typename Stop>
    void search_fd(int fd, std::uint64_t size, SearchSink& sink, Stop&& stop) {
        sink_ = &sink;
        std::uint64_t left = size;
        search_from_ = 0;
        floor_ = 0;
        count_pos_ = 0;
        count_line_ = 1;
        after_left_ = 0;
        std::optional<Utf16Decoder> utf16;
        std::size_t len = 0;  // valid bytes in buf_
        bool eof = left == 0;
        bool first = true;
        while (!eof) {
            if (!first && stop()) return;
            const std::size_t block_start = len;
            if (!utf16) {
                if (buf_.size() < len + READ_BLOCK) buf_.resize(len + READ_BLOCK);
                const std::int64_t got = read_block(fd, buf_.data() + len, READ_BLOCK, left, eof);
                if (got < 0) return;  // a read error gives the file up; earlier matches stand
                len += static_cast<std::size_t>(got);
                if (first && len >= 2 &&
                    ((buf_[0] == '\xFF' && buf_[1] == '\xFE') || (buf_[0] == '\xFE' && buf_[1] == '\xFF'))) {
                    utf16.emplace(buf_[0] == '\xFF');
                    raw_.assign(buf_.begin() + 2, buf_.begin() + static_cast<std::ptrdiff_t>(len));
                    len = decode_utf16(*utf16, raw_.size(), 0, eof);
                } else if (first && len >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) {
                    // The byte-order mark is no part of the first line.
                    std::memmove(buf_.data(), buf_.data() + 3, len - 3);
                    len -= 3;
                }
            } else {
                const std::int64_t got = read_block(fd, raw_.data(), READ_BLOCK, left, eof);
                if (got < 0) return;
                len = decode_utf16(*utf16, static_cast<std::size_t>(got), len, eof);
            }
            first = false;
            if (std::memchr(buf_.data() + block_start, '\0', len - block_start) != nullptr) return;
            // Lines complete so far end after the last "\n"; at the end all are.
            std::size_t complete = len;
            if (!eof) {
                // Only the new block can end a line: what came before it held
                // no "\n" after search_from_. Looking further back would make
                // one very long line cost quadratic time.
                auto* nl =
                    static_cast<const char*>(::memrchr(buf_.data() + block_start, '\n', len - block_start));
                complete = nl == nullptr ? search_from_ : static_cast<std::size_t>(nl - buf_.data()) + 1;
            }
            if (complete > search_from_) {
                if (!search_region(search_from_, complete)) return;
                search_from_ = complete;
            }
            if (eof) break;
            len = compact(len);
        }
    }

private:
    // Appends the UTF-8 form of the first n bytes of raw_ to buf_ at len;
    // gives the new length.
    std::size_t decode_utf16(Utf16Decoder& d, std::size_t n, std::size_t len, bool eof);
    // Drops what no later match can use: handed lines and lines beyond the
    // before-context window. Returns the new length.
    std::size_t compact(std::size_t len);
    std::uint64_t line_number_at(std::size_t pos);
    // [from, end) holds whole lines. False: the sink stopped the file.
    bool search_region(std::size_t from, std::size_t end);

    const Matcher& matcher_;
    std::size_t context_;
    SearchSink* sink_ = nullptr;
    std::vector<char> buf_;
    std::vector<char> raw_;        // UTF-16 bytes of the current block
    std::size_t floor_ = 0;        // first byte not yet handed to the sink
    std::size_t search_from_ = 0;  // first byte not yet searched
    std::size_t count_pos_ = 0;    // line numbers are known up to here
    std::uint64_t count_line_ = 1;
    std::size_t after_left_ = 0;
};

}  // namespace orvik::fs
