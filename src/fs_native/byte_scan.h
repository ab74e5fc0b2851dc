// Byte scanning over a text buffer: counting and finding line breaks, and a
// rough rank of how common each byte is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvik::fs {

std::size_t count_newlines(const char* p, std::size_t n);

// The first "\n" in [p, e), or e.
inline const char* find_nl(const char* p, const char* e) {
    auto* r = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    return r == nullptr ? e : r;
}
// The start of the line that holds p, not before floor.
inline const char* line_start_before(const char* floor, const char* p) {
    if (p == floor) return p;
    auto* r = static_cast<const char*>(::memrchr(floor, '\n', static_cast<std::size_t>(p - floor)));
    return r == nullptr ? floor : r + 1;
}

// Rough frequency rank of bytes in source and text; the rarest byte of a
// literal is the one to scan for.
std::uint8_t byte_rank(unsigned char c);

inline bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace orvik::fs
