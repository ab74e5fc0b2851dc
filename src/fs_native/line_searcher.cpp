/*
 * Supplies the block reader and the private steps of LineSearcher::search_fd: UTF-16 decoding into
 * buf_, matching, handing lines to the sink, and dropping spent bytes. The offsets search_from_,
 * floor_ and count_pos_ index buf_ across blocks, so compact shifts each by what it drops.
 */
#include "line_searcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "byte_scan.h"

namespace orvik::fs {

// Loops because read may return fewer bytes than asked; eof is set when read gives 0 before left
// runs out, and when left reaches 0.
std::int64_t read_block(int fd, char* dst, std::size_t cap, std::uint64_t& left, bool& eof) {
    if (left < cap) cap = static_cast<std::size_t>(left);
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, dst + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    left -= got;
    if (left == 0) eof = true;
    return static_cast<std::int64_t>(got);
}

std::size_t LineSearcher::decode_utf16(Utf16Decoder& d, std::size_t n, std::size_t len, bool eof) {
    const std::size_t need = len + Utf16Decoder::max_output(n);
    if (buf_.size() < need) buf_.resize(need);
    // raw_ first holds only the opening block past its byte-order mark, so it grows here before a
    // whole READ_BLOCK is read into it.
    if (raw_.size() < READ_BLOCK) raw_.resize(READ_BLOCK);
    char* out = d.decode(reinterpret_cast<const unsigned char*>(raw_.data()), n, buf_.data() + len);
    if (eof) out = d.finish(out);
    return static_cast<std::size_t>(out - buf_.data());
}

std::size_t LineSearcher::compact(std::size_t len) {
    std::size_t keep = search_from_;
    const char* b = buf_.data();
    // Steps back one line per pass, at most context_ lines and never below floor_: with context 2,
    // search_from_ 100 and lines starting at 60 and 80, keep becomes 60.
    for (std::size_t i = 0; i < context_ && keep > floor_; ++i)
        keep = static_cast<std::size_t>(line_start_before(b + floor_, b + keep - 1) - b);
    keep = std::max(keep, floor_);
    if (keep == 0) return len;
    // Counts the newlines in the dropped bytes before they go, so count_line_ stays right.
    line_number_at(keep);
    std::memmove(buf_.data(), buf_.data() + keep, len - keep);
    floor_ = floor_ > keep ? floor_ - keep : 0;
    search_from_ -= keep;
    count_pos_ -= keep;
    return len - keep;
}

std::uint64_t LineSearcher::line_number_at(std::size_t pos) {
    if (pos > count_pos_) {
        count_line_ += count_newlines(buf_.data() + count_pos_, pos - count_pos_);
        count_pos_ = pos;
    }
    return count_line_;
}

bool LineSearcher::search_region(std::size_t from, std::size_t end) {
    const char* b = buf_.data();
    const char* e = b + end;
    const char* p = b + from;
    while (p < e) {
        const char* m = matcher_.find(p, e);
        // With no match ls is e, so pending after-context runs to the region's end and after_left_
        // carries any rest into the next region.
        const char* ls = m == nullptr ? e : line_start_before(p, m);
        // After-context of the previous match, up to the next matching line.
        while (after_left_ > 0 && p < ls) {
            const char* le = find_nl(p, e);
            sink_->on_search_context(std::string_view(p, static_cast<std::size_t>(le - p)),
                                     ContextKind::After);
            --after_left_;
            p = le < e ? le + 1 : e;
            floor_ = static_cast<std::size_t>(p - b);
        }
        if (m == nullptr) return true;
        // Before-context: the lines right above, not yet handed.
        if (context_ > 0) {
            const char* bs = ls;
            const char* fl = b + floor_;
            std::size_t n = 0;
            // Bounded by floor_ so that a line already handed as after-context or as a match is
            // never repeated as before-context.
            while (n < context_ && bs > fl) {
                bs = line_start_before(fl, bs - 1);
                ++n;
            }
            for (const char* q = bs; q < ls;) {
                const char* le = find_nl(q, ls);
                sink_->on_search_context(std::string_view(q, static_cast<std::size_t>(le - q)),
                                         ContextKind::Before);
                q = le + 1;
            }
        }
        const char* le = find_nl(ls, e);
        const std::uint64_t line_no = line_number_at(static_cast<std::size_t>(ls - b));
        if (!sink_->on_search_match(std::string_view(ls, static_cast<std::size_t>(le - ls)), line_no))
            return false;
        p = le < e ? le + 1 : e;
        floor_ = static_cast<std::size_t>(p - b);
        after_left_ = context_;
    }
    return true;
}

}  // namespace orvik::fs
