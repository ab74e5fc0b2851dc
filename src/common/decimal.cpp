/*
 * Parses an unsigned decimal, with an optional leading '+', up to a limit set by the caller.
 */
#include "orvik/common/decimal.h"

namespace orvik {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so v*10+d never exceeds max or wraps: with max 255, v 25 and
        // d 6 fail because (255-6)/10 is 24.
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace orvik
