/*
 * Converts UTF-16 in either byte order to UTF-8, and lets a block end anywhere by carrying an odd
 * trailing byte and an unpaired high surrogate into the next call. decode assembles units and
 * passes non-ASCII ones, and any unit after a pending surrogate, to unit, which pairs surrogates
 * and encodes. finish writes U+FFFD for whatever still waits.
 */
#include "utf16_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::fs {

char* Utf16Decoder::decode(const unsigned char* p, std::size_t n, char* out) {
    std::size_t i = 0;
    if (have_byte_ && n > 0) {
        have_byte_ = false;
        // The byte kept from the previous block is the first half of this unit.
        out = unit(little_ ? (byte_ | (p[0] << 8)) : ((byte_ << 8) | p[0]), out);
        i = 1;
    }
    for (; i + 1 < n; i += 2) {
#if defined(__SSE2__)
        // Eight ASCII units at a time, the common case of source text.
        if (high_ == 0) {
            // A unit is ASCII when no bit at or above 0x80 is set. Big-endian input is
            // byte-swapped first, so both the test and the pack see the unit's value.
            const __m128i ascii_mask = _mm_set1_epi16(static_cast<short>(0xFF80));
            while (i + 16 <= n) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                if (!little_) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
                const __m128i wide = _mm_cmpeq_epi16(_mm_and_si128(v, ascii_mask), _mm_setzero_si128());
                if (_mm_movemask_epi8(wide) != 0xFFFF) break;
                // Packing with unsigned saturation keeps each unit's low byte, which here is the
                // ASCII character itself.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
                out += 8;
                i += 16;
            }
            if (i + 1 >= n) break;
        }
#endif
        const unsigned u = little_ ? (p[i] | (p[i + 1] << 8)) : ((p[i] << 8) | p[i + 1]);
        // A pending high surrogate must reach unit even before an ASCII unit, which then writes
        // U+FFFD for it.
        if (u < 0x80 && high_ == 0)
            *out++ = static_cast<char>(u);
        else
            out = unit(u, out);
    }
    if (i < n) {
        have_byte_ = true;
        byte_ = p[i];
    }
    return out;
}

char* Utf16Decoder::finish(char* out) {
    if (high_ != 0) out = replacement(out);
    high_ = 0;
    if (have_byte_) out = replacement(out);
    have_byte_ = false;
    return out;
}

char* Utf16Decoder::replacement(char* out) {
    std::memcpy(out, "\xEF\xBF\xBD", 3);
    return out + 3;
}

char* Utf16Decoder::unit(unsigned u, char* out) {
    if (high_ != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
            // D83D then DE00 gives 0x10000 + ((0x3D << 10) | 0x200) = 0x1F600, written as F0 9F 98
            // 80.
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(high_ - 0xD800) << 10) | (u - 0xDC00));
            high_ = 0;
            out[0] = static_cast<char>(0xF0 | (cp >> 18));
            out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (cp & 0x3F));
            return out + 4;
        }
        high_ = 0;
        out = replacement(out);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
        high_ = u;
        return out;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return replacement(out);
    if (u < 0x80) {
        *out++ = static_cast<char>(u);
    } else if (u < 0x800) {
        *out++ = static_cast<char>(0xC0 | (u >> 6));
        *out++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
        *out++ = static_cast<char>(0xE0 | (u >> 12));
        *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
}

}  // namespace orvik::fs
