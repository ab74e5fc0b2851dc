// Unsigned decimal numbers as the tray's settings and status file write them.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace orvik::tray {

// Digits only, one leading '+' allowed; false when empty, not a number or
// above what T holds (out is then left as it was).
template <typename T>
bool parse_unsigned(std::string_view s, T& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const std::uint64_t max = std::numeric_limits<T>::max();
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = static_cast<T>(v);
    return true;
}

}  // namespace orvik::tray
