// Literal search: scan for two rare bytes of the needle at their distance,
// then compare.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "byte_scan.h"

namespace orvik::fs {

// With fold, ASCII letters match either case (the needle is given in lower case).
class LiteralFinder {
public:
    LiteralFinder(std::string needle, bool fold);

    // Start of the first occurrence in [p, e), or null.
    const char* find(const char* p, const char* e) const;

private:
    unsigned char u(std::size_t i) const { return static_cast<unsigned char>(needle_[i]); }
    std::uint8_t rank(std::size_t i) const {
        // A folded letter matches two bytes, so count both cases.
        if (fold_ && is_ascii_letter(u(i)))
            return static_cast<std::uint8_t>(std::min(255, byte_rank(u(i)) + byte_rank(u(i) & 0xDF) / 4));
        return byte_rank(u(i));
    }
    bool equal_at(const char* s) const {
        if (!fold_) return std::memcmp(s, needle_.data(), needle_.size()) == 0;
        for (std::size_t i = 0; i < needle_.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            const auto want = u(i);
            if (c != want && !(is_ascii_letter(want) && (c | 0x20) == want)) return false;
        }
        return true;
    }
    std::string needle_;
    bool fold_;
    std::size_t i1_ = 0, i2_ = 0;
};

}  // namespace orvik::fs
