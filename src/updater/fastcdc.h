// Content-defined chunking: FastCDC (2020 variant, normalisation level 1,
// two bytes per step) with the gear tables derived from MD5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik::updater {

inline constexpr std::size_t SINGLE_CHUNK_LIMIT = 0x200000;  // a file up to this size is one chunk
inline constexpr std::size_t CDC_MIN_SIZE = 0x80000;
inline constexpr std::size_t CDC_AVG_SIZE = 0x200000;
inline constexpr std::size_t MAX_CHUNK_BYTES = 0x400000;
inline constexpr std::uint64_t MASK_S = 0x0000'D937'6753'7000ULL;
inline constexpr std::uint64_t MASK_S_LS = MASK_S << 1;
inline constexpr std::uint64_t MASK_L = 0x0000'D917'4753'7000ULL;
inline constexpr std::uint64_t MASK_L_LS = MASK_L << 1;

// GEAR[b]: the first 8 bytes, big-endian, of MD5 over 64 bytes of value b.
// GEAR_LS[b] = GEAR[b] << 1. Computed once.
const std::array<std::uint64_t, 256>& gear_table();
const std::array<std::uint64_t, 256>& gear_ls_table();
inline const std::array<std::uint64_t, 256>& GEAR = gear_table();
inline const std::array<std::uint64_t, 256>& GEAR_LS = gear_ls_table();

// Ordered chunk lengths of one file's content (none for empty content).
std::vector<std::size_t> split_chunks(std::span<const std::uint8_t> content);

}  // namespace orvik::updater
