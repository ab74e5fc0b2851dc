// Batch preparation: a digest and overlapping text windows per named file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.h"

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

PreparedFile prepared_file_with_status(std::string_view path, std::string_view status);

// Windows over the normalised text. The TEXT rule counts Unicode scalar
// values; the CODE rule counts lines at "\n", "\r\n", "\r", U+0085, U+2028
// and U+2029. Both give one chunk, the whole text, when it is short enough.
std::vector<std::string> text_chunk_windows(std::string_view text);
std::vector<std::string> code_chunk_windows(std::string_view text);

// The per-file cap for a request's maxFileBytes (non-zero).
std::uint64_t batch_file_cap(std::uint64_t max_file_bytes);

// Prepares every file of a request whose root is already canonical; the
// result JSON, or nullopt when it is longer than BATCH_JSON_MAX.
std::optional<std::string> prepare_batch(const std::string& canonical_root, const PrepareBatchRequest& request,
                                         const std::uint8_t* cancel);

}  // namespace orvik::fs
