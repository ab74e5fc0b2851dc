/*
 * Handles UTF-8 validation, lossy decoding, UTF-16 conversion in both directions, Unicode
 * white-space trimming and ASCII case helpers. sequence_length is the shared well-formedness check
 * behind is_valid_utf8 and decode_lossy. next_code_point decodes without any checks, so to_utf16
 * and trim_white_space expect input that has already passed validation.
 */
#include "orvik/common/utf.h"

namespace orvik::utf {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there begin an ill-formed one; `bad` then receives the length of the maximal
// ill-formed subpart (at least 1), as the Unicode Standard defines it.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 would only start overlong two-byte forms, and 80–BF and F5–FF never start a
    // sequence, so these all reach the final branch and return 0 with bad 1.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // The narrowed second-byte ranges refuse overlong forms after E0 and F0, the surrogate
        // range D800–DFFF after ED, and anything above U+10FFFF after F4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        // A sequence cut off by the end of input counts as an ill-formed subpart of the k bytes
        // already present.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        // bad = k covers the lead byte and the continuation bytes that passed. For E2 82 41 the
        // check fails at k = 2, so decode_lossy replaces E2 82 with one U+FFFD and examines 41
        // again.
        if (t < l || t > h) {
            bad = k;
            return 0;
        }
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            // memcpy reads the eight bytes without any alignment requirement. Any set top bit
            // sends the byte back to the full check below.
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t bad;
        const std::size_t n = sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad;
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            // The UTF-8 encoding of U+FFFD, the replacement character.
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Gives the largest length n ≤ max at which s can be cut without splitting a character. For "é"
// (C3 A9) with max 1, s[1] is a continuation byte, so n steps back to 0.
std::size_t char_boundary_at_most(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The lead byte alone picks the length, and no continuation byte or bound is checked, so i must
// sit at the start of a well-formed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    const char32_t c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        const char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if (c < 0xF0) {
        const char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    const char32_t cp =
        ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = next_code_point(s, i);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // Splits a supplementary code point into a surrogate pair. U+1F600 gives v = 0xF600,
            // high unit D800|0x3D = D83D and low unit DC00|0x200 = DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    return out;
}

namespace {
template <bool Strict>
bool from_utf16(std::u16string_view s, std::string& out) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // Only a high surrogate directly followed by a low one is combined. Any other surrogate
        // unit is unpaired: the strict form fails, and the lossy form writes U+FFFD for it.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (s[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (Strict) return false;
            out.append("\xEF\xBF\xBD");
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}
}  // namespace

std::optional<std::string> from_utf16_strict(std::u16string_view s) {
    std::string out;
    if (!from_utf16<true>(s, out)) return std::nullopt;
    return out;
}

std::string from_utf16_lossy(std::u16string_view s) {
    std::string out;
    from_utf16<false>(s, out);
    return out;
}

// Exactly the listed code points count as white space. Format characters such as U+200B are not in
// the list.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return false;
    }
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        // Decodes forward one code point at a time and stops at the first one that is not white
        // space.
        if (!is_white_space(next_code_point(s, next))) break;
        start = next;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t probe = k;
        if (!is_white_space(next_code_point(s, probe))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Only A–Z change. Bytes of 0x80 and above pass through, so UTF-8 text stays well formed.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Compares byte by byte, so strings of different byte lengths never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace orvik::utf
