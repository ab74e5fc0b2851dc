// Unsigned decimal numbers as this system writes and accepts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik {

// Digits only after at most one leading '+'; none when the text is empty, has
// anything else or stands for more than `max`. Leading zeros are accepted.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX) noexcept;

}  // namespace orvik
