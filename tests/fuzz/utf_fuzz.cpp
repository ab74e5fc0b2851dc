// UTF-8 and UTF-16 decoding: the lossy decoders always give valid UTF-8, agree
// with the strict ones where those succeed, and UTF-8 survives the way through
// UTF-16 and back.
#include "fuzz_check.h"

#include <orvik/common/utf.h>

#include <cstring>

using namespace orvik::utf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = orvik::fuzz::as_text(data, size);

    const std::string lossy = decode_lossy(bytes);
    FUZZ_CHECK(is_valid_utf8(lossy));
    if (is_valid_utf8(bytes)) {
        FUZZ_CHECK(lossy == bytes);
        const std::u16string wide = to_utf16(bytes);
        const std::optional<std::string> back = from_utf16_strict(wide);
        FUZZ_CHECK(back && *back == bytes);
        FUZZ_CHECK(from_utf16_lossy(wide) == bytes);
        // Code point by code point, the same text again.
        std::string rebuilt;
        for (std::size_t i = 0; i < bytes.size();) {
            const std::size_t before = i;
            append_utf8(rebuilt, next_code_point(bytes, i));
            FUZZ_CHECK(i > before && i <= bytes.size());
        }
        FUZZ_CHECK(rebuilt == bytes);
        const std::size_t cut = char_boundary_at_most(bytes, size / 2);
        FUZZ_CHECK(cut <= size / 2 && is_valid_utf8(bytes.substr(0, cut)));
        const std::string_view trimmed = trim_white_space(bytes);
        FUZZ_CHECK(is_valid_utf8(trimmed));
        FUZZ_CHECK(is_blank(bytes) == trimmed.empty());
    }

    // The same bytes as UTF-16 code units.
    std::u16string units(size / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
    const std::string wide_lossy = from_utf16_lossy(units);
    FUZZ_CHECK(is_valid_utf8(wide_lossy));
    if (const std::optional<std::string> strict = from_utf16_strict(units)) {
        FUZZ_CHECK(*strict == wide_lossy);
        FUZZ_CHECK(to_utf16(*strict) == units);
    }
    return 0;
}
