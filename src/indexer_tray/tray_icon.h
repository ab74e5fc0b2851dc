// The tray's picture: one embedded 32x32, 8-bit RGBA PNG.
#pragma once

#include <cstdint>
#include <span>

namespace orvik::tray {

extern const std::span<const std::uint8_t> TRAY_ICON_PNG;

}  // namespace orvik::tray
