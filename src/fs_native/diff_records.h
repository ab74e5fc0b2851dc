// The diff call's options and result record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "call.h"

namespace orvik::fs {

inline constexpr std::uint64_t DIFF_MAX_CONTEXT = 20;
inline constexpr std::uint64_t DIFF_OUTPUT_MIN = 256;

struct DiffOptions {
    std::optional<std::string> root;
    std::uint64_t contextLines = 3;
    std::uint64_t maxOutputBytes = 65536;
    std::optional<std::string> leftLabel;
    std::optional<std::string> rightLabel;
};
// Fails on text that does not fit the record; absent or blank text gives the
// defaults. Values are stored as read.
std::optional<DiffOptions> read_diff_options(const char* text);

struct DiffResult {
    std::string diff;
    bool truncated = false;
    std::uint64_t leftBytes = 0;
    std::uint64_t rightBytes = 0;
};
// Compact JSON, keys in declared order.
std::string write_diff_result(const DiffResult& r);

}  // namespace orvik::fs
