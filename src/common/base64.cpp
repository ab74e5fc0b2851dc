/*
 * Encodes bytes as padded Base64 and decodes it strictly, both using one 64-character alphabet.
 * Encoding indexes that alphabet directly. Decoding uses a 256-entry reverse table built from it
 * at compile time, where -1 marks any byte outside it. Each three bytes become four characters,
 * and a final one or two bytes get two or one '='.
 */
#include "orvik/common/base64.h"

#include <array>

namespace orvik::base64 {
namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value first maps to -1, then each alphabet character maps to its position, so 'A'
// gives 0 and '/' gives 63.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto DECODE = make_decode_table();
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into the low 24 bits; each 6-bit slice, highest first, picks one
        // character.
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(ALPHABET[v >> 18]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    // One leftover byte yields two characters (its 8 bits plus four zero bits) and "=="; two
    // leftover bytes yield three characters and "=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(ALPHABET[v >> 18]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(ALPHABET[v >> 18]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Truncated or unpadded input fails here; the empty string passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only in the final group; an '=' anywhere else reaches the table
        // lookup and fails. For "ab==", pad is 2 and only 'a' and 'b' are decoded.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const std::int8_t d = DECODE[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        // With two pad characters, the second digit's low four bits land in bits 12-15, so "QR=="
        // fails while "QQ==" decodes to one byte.
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;  // leftover bits must be zero
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        // Pad 2 keeps one byte, pad 1 keeps two, and no pad keeps all three.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace orvik::base64
