// Unsigned decimal numbers as the tray's settings and status file write them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "orvik/common/decimal.h"

namespace orvik::tray {

// Digits only, one leading '+' allowed; false when empty, not a number or
// above what T holds (out is then left as it was).
template <typename T>
bool parse_unsigned(std::string_view s, T& out) {
    const std::optional<std::uint64_t> v = parse_unsigned_decimal(s, std::numeric_limits<T>::max());
    if (!v) return false;
    out = static_cast<T>(*v);
    return true;
}

}  // namespace orvik::tray
