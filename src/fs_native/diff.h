// Two-file unified diff: reading both sides, the line diff and its rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff_records.h"

namespace orvik::fs {

// One compared file: its content and its length as the metadata gave it.
struct DiffSide {
    std::unique_ptr<char[]> data;  // not zeroed before the read fills it
    std::size_t size = 0;
    std::uint64_t length = 0;
    std::string_view content() const { return {data.get(), size}; }
};

// root: the canonical workspace root, or none.
std::optional<DiffSide> read_diff_side(std::string_view path, const std::optional<std::string>& root);

// Lines end after "\n", "\r\n" and a lone "\r"; each keeps its break.
std::vector<std::string_view> split_lines(std::string_view text);

// One block of a minimal edit script: left lines [left_begin, left_end) are
// replaced by right lines [right_begin, right_end); the lines between two
// blocks are unchanged on both sides.
struct DiffBlock {
    std::size_t left_begin = 0, left_end = 0;
    std::size_t right_begin = 0, right_end = 0;
};
// Myers' algorithm in linear space without a cost limit, lines compared as
// exact texts (breaks included).
std::vector<DiffBlock> diff_lines(const std::vector<std::string_view>& left,
                                  const std::vector<std::string_view>& right);

// The unified diff of two texts with context radius r; empty when they are
// equal. Rendering may stop once the text is longer than stop_after bytes,
// for a caller that cuts it there anyway.
std::string render_unified_diff(std::string_view left, std::string_view right, std::size_t radius,
                                std::string_view left_label, std::string_view right_label,
                                std::size_t stop_after = static_cast<std::size_t>(-1));

// The whole call after the arguments are decoded: none when the root or
// either side is refused.
std::optional<DiffResult> run_diff(std::string_view left_path, std::string_view right_path,
                                   const DiffOptions& options);

}  // namespace orvik::fs
