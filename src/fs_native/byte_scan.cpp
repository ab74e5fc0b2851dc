/*
 * Counts newline bytes, in 64-byte SSE2 blocks where available and then one byte at a time.
 * byte_rank fills a 256-entry frequency table on first use and then only looks values up.
 */
#include "byte_scan.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::fs {

std::size_t count_newlines(const char* p, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    // Each block takes four unaligned 16-byte loads. Each compare sets 0xFF for every '\n', and
    // movemask turns that into 16 bits. The four masks are joined into 64 bits, so one popcount
    // counts the block.
    for (; i + 64 <= n; i += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p + i);
        const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), nl)));
        const unsigned m1 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 1), nl)));
        const unsigned m2 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), nl)));
        const unsigned m3 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 3), nl)));
        const std::uint64_t m = static_cast<std::uint64_t>(m0) | (static_cast<std::uint64_t>(m1) << 16) |
                                (static_cast<std::uint64_t>(m2) << 32) |
                                (static_cast<std::uint64_t>(m3) << 48);
        count += static_cast<std::size_t>(__builtin_popcountll(m));
    }
#endif
    // Counts the tail shorter than 64 bytes, or the whole buffer without SSE2.
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

std::uint8_t byte_rank(unsigned char c) {
    // A function-local static, so the table is built once, on the first call.
    static const std::array<std::uint8_t, 256> rank = [] {
        std::array<std::uint8_t, 256> r{};
        // Baseline ranks: 40 for bytes of 0x80 and above, 10 for all other bytes.
        for (int i = 0; i < 256; ++i) r[static_cast<std::size_t>(i)] = i >= 0x80 ? 40 : 10;
        const char* common = " etaoinsrlcdhupmfgy_bw.v,()=;kx\"-/*'\t\n:0>1<{}2x[]#";
        int score = 255;
        // Earlier characters in the string rank higher: ' ' gets 255, 'e' 251, 't' 247, falling by
        // 4 down to a floor of 60. A slot is only ever raised, so a repeated character such as 'x'
        // keeps its earlier, higher score.
        for (const char* c2 = common; *c2 != 0; ++c2) {
            auto& slot = r[static_cast<unsigned char>(*c2)];
            if (slot < score) slot = static_cast<std::uint8_t>(score);
            score = std::max(score - 4, 60);
        }
        // Uppercase letters rank at least 70 and digits at least 80, even when absent from the
        // list.
        for (int ch = 'A'; ch <= 'Z'; ++ch)
            r[static_cast<std::size_t>(ch)] = std::max<std::uint8_t>(r[static_cast<std::size_t>(ch)], 70);
        for (int ch = '0'; ch <= '9'; ++ch)
            r[static_cast<std::size_t>(ch)] = std::max<std::uint8_t>(r[static_cast<std::size_t>(ch)], 80);
        return r;
    }();
    return rank[c];
}

}  // namespace orvik::fs
