/*
 * Scans sixteen candidate starts at a time for the needle's two lowest-ranked bytes at their
 * offsets, then confirms each candidate with a full compare.
 */
#include "literal_finder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::fs {

LiteralFinder::LiteralFinder(std::string needle, bool fold) : needle_(std::move(needle)), fold_(fold) {
    const std::size_t n = needle_.size();
    i1_ = 0;
    // i1_ is the lowest-ranked position, the first on ties, and i2_ the lowest other one; a
    // one-byte needle has both at 0.
    for (std::size_t i = 1; i < n; ++i)
        if (rank(i) < rank(i1_)) i1_ = i;
    i2_ = i1_;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == i1_) continue;
        if (i2_ == i1_ || rank(i) < rank(i2_)) i2_ = i;
    }
    if (n == 1) i2_ = i1_;
}

const char* LiteralFinder::find(const char* p, const char* e) const {
    const std::size_t n = needle_.size();
    if (n == 0) return p;
    if (static_cast<std::size_t>(e - p) < n) return nullptr;
    const char* last = e - n;  // last possible start
    const char* s = p;
    if (n == 1 && !fold_)
        return static_cast<const char*>(std::memchr(p, needle_[0], static_cast<std::size_t>(e - p)));
#if defined(__SSE2__)
    const bool f1 = fold_ && is_ascii_letter(u(i1_));
    const bool f2 = fold_ && is_ascii_letter(u(i2_));
    const __m128i v1 = _mm_set1_epi8(needle_[i1_]);
    const __m128i v2 = _mm_set1_epi8(needle_[i2_]);
    // OR 0x20 turns an ASCII capital into lower case, the case of the folded needle byte.
    const __m128i m1 = _mm_set1_epi8(f1 ? 0x20 : 0);
    const __m128i m2 = _mm_set1_epi8(f2 ? 0x20 : 0);
    // Every start from s to s+15 is at most last, so both loads stay before e; needle 4 in text 20
    // takes starts 0 to 15 here, 16 in the tail.
    while (s + 16 <= last + 1) {
        const __m128i c1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i1_)), m1);
        const __m128i c2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i2_)), m2);
        unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(c1, v1), _mm_cmpeq_epi8(c2, v2))));
        while (m != 0) {
            // The lowest set bit comes first, so candidates are checked in text order and the
            // first occurrence wins.
            const char* cand = s + __builtin_ctz(m);
            if (equal_at(cand)) return cand;
            m &= m - 1;
        }
        s += 16;
    }
#endif
    for (; s <= last; ++s)
        if (equal_at(s)) return s;
    return nullptr;
}

}  // namespace orvik::fs
