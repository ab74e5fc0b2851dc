// Batch preparation: a digest and overlapping text windows per named file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch_records.h"

namespace orvik::fs {

inline constexpr std::uint64_t BATCH_READ_BUDGET = 8388608;
inline constexpr std::size_t BATCH_JSON_MAX = 12582912;

inline constexpr std::size_t TEXT_SINGLE_CHUNK_MAX_CHARS = 1500;
inline constexpr std::size_t TEXT_CHUNK_TARGET_CHARS = 1300;
inline constexpr std::size_t TEXT_CHUNK_OVERLAP_CHARS = 200;
inline constexpr std::size_t TEXT_CHUNK_MIN_CHARS = 1000;
inline constexpr std::size_t CODE_SINGLE_CHUNK_MAX_LINES = 50;
inline constexpr std::size_t CODE_CHUNK_TARGET_LINES = 32;
inline constexpr std::size_t CODE_CHUNK_OVERLAP_LINES = 8;
inline constexpr std::size_t CODE_CHUNK_MIN_LINES = 30;

// A PreparedFile as the batch builds it: a READY file keeps its normalised
// text, and its chunks are cut from it as the record is written, without
// copying each window out first.
struct PreparedFileView {
    std::string_view path;  // the request's text, which outlives the view
    std::string_view status;
    std::optional<std::string> sha256;
    std::string text;
    bool code = false;
    bool blank = true;  // no chunks
};

PreparedFileView prepared_file_with_status(std::string_view path, std::string_view status);
// The PreparedFile record's layout.
void write_prepared_file(json::Writer& w, const PreparedFileView& f);

// Windows over the normalised text. The TEXT rule counts Unicode scalar
// values; the CODE rule counts lines at "\n", "\r\n", "\r", U+0085, U+2028
// and U+2029 and joins each window's lines with "\n" (into `joined` unless
// they are already joined so). Both give one chunk, the whole text, when it
// is short enough. The chunks point into the text or into `joined`.
std::vector<std::string_view> text_chunk_windows(std::string_view text);
std::vector<std::string_view> code_chunk_windows(std::string_view text, std::deque<std::string>& joined);

// The per-file cap for a request's maxFileBytes (non-zero).
std::uint64_t batch_file_cap(std::uint64_t max_file_bytes);

// Prepares every file of a request whose root is already canonical; the
// result JSON, or nullopt when it is longer than BATCH_JSON_MAX.
std::optional<std::string> prepare_batch(const std::string& canonical_root,
                                         const PrepareBatchRequest& request, const std::uint8_t* cancel);

}  // namespace orvik::fs
