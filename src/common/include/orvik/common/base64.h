// Base64 with the RFC 4648 standard alphabet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Strict: "=" padding required (length a multiple of four), zero leftover bits,
// no white space or any other character outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace orvik::base64
