// PNG decoding of in-memory pictures, without colour conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvik::platform::tray {

enum class PngColorType : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba, Palette, Unknown };

struct DecodedPng {
    std::uint32_t width = 0;  // 0 when the decoder did not learn the size
    std::uint32_t height = 0;
    PngColorType color_type = PngColorType::Unknown;
    int bit_depth = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, as stored
};

// Nothing when the bytes are not a PNG image or do not decode.
std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace orvik::platform::tray
