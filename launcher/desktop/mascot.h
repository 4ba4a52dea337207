// The launcher's mascot: an embedded 210 x 129 RGBA PNG, used as the menu
// entry's icon and drawn in the window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ov {

inline constexpr unsigned kMascotWidth = 210;
inline constexpr unsigned kMascotHeight = 129;

std::span<const std::uint8_t> mascot_png();

}  // namespace ov
