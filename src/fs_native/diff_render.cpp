// Grouping of the edit script into hunks and the unified rendering.
#include "diff.h"

#include <algorithm>
#include <charconv>

namespace orvik::fs {

namespace {

void append_number(std::string& out, std::size_t v) {
    char buf[24];
    // A 64-bit size_t has at most 20 decimal digits, so the 24-byte buffer always holds the number
    // and r.ptr marks its end.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Lines s..e (0-based, e exclusive): "b" for one line, else "b,len", where an
// empty range names the line before it.
void append_range(std::string& out, std::size_t s, std::size_t e) {
    const std::size_t len = e - s;
    if (len == 1) {
        append_number(out, s + 1);
        return;
    }
    append_number(out, len == 0 ? s : s + 1);
    out.push_back(',');
    append_number(out, len);
}

bool has_break(std::string_view line) {
    return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

void append_line(std::string& out, char mark, std::string_view line) {
    out.push_back(mark);
    out.append(line);
    // A line without a break gets the unified-diff note on its own line, so each printed record
    // still ends in a newline.
    if (!has_break(line)) out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::string render_unified_diff(std::string_view left, std::string_view right, std::size_t radius,
                                std::string_view left_label, std::string_view right_label,
                                std::size_t stop_after) {
    std::string out;
    // Equal texts, and texts whose edit script has no blocks, return an empty string without the
    // two header lines.
    if (left == right) return out;
    const std::vector<std::string_view> a = split_lines(left);
    const std::vector<std::string_view> b = split_lines(right);
    const std::vector<DiffBlock> blocks = diff_lines(a, b);
    if (blocks.empty()) return out;

    out.append("--- ").append(left_label).append("\n");
    out.append("+++ ").append(right_label).append("\n");

    std::size_t k = 0;
    // The size limit is checked only between hunks and between blocks, so the output can pass
    // stop_after by one block's lines and a hunk header before it stops.
    while (k < blocks.size() && out.size() <= stop_after) {
        // Blocks separated by at most 2r unchanged lines share a hunk.
        std::size_t last = k;
        while (last + 1 < blocks.size() && blocks[last + 1].left_begin - blocks[last].left_end <= 2 * radius)
            ++last;
        const DiffBlock& first_blk = blocks[k];
        const DiffBlock& last_blk = blocks[last];
        const std::size_t lead = std::min(radius, first_blk.left_begin);
        const std::size_t trail = std::min(radius, a.size() - last_blk.left_end);
        const std::size_t os = first_blk.left_begin - lead, oe = last_blk.left_end + trail;
        const std::size_t ns = first_blk.right_begin - lead, ne = last_blk.right_end + trail;

        out.append("@@ -");
        append_range(out, os, oe);
        out.append(" +");
        append_range(out, ns, ne);
        out.append(" @@\n");

        std::size_t i = os;
        for (std::size_t q = k; q <= last; ++q) {
            const DiffBlock& blk = blocks[q];
            for (; i < blk.left_begin; ++i) append_line(out, ' ', a[i]);
            for (std::size_t x = blk.left_begin; x < blk.left_end; ++x) append_line(out, '-', a[x]);
            for (std::size_t y = blk.right_begin; y < blk.right_end; ++y) append_line(out, '+', b[y]);
            i = blk.left_end;
            if (out.size() > stop_after) break;
        }
        if (out.size() <= stop_after)
            for (; i < oe; ++i) append_line(out, ' ', a[i]);
        k = last + 1;
    }
    return out;
}

}  // namespace orvik::fs
