// Packed window colours and the one way they are mixed.
//
// A packed colour is 0xAABBGGRR: red in the lowest byte, alpha in the highest,
// straight (not premultiplied). Frames and images hold premultiplied bytes;
// the conversion happens only where a colour meets the rasteriser.
#pragma once

#include <cstdint>

namespace ov {

using PackedColor = std::uint32_t;

// #RRGGBB with an alpha, as the look is written down, to a packed colour.
constexpr PackedColor rgb(std::uint32_t rrggbb, std::uint32_t alpha = 255) {
  return (alpha << 24) | ((rrggbb & 0xffU) << 16) | (rrggbb & 0xff00U) | ((rrggbb >> 16) & 0xffU);
}

constexpr std::uint8_t red_of(PackedColor c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t green_of(PackedColor c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t blue_of(PackedColor c) { return static_cast<std::uint8_t>(c >> 16); }
constexpr std::uint8_t alpha_of(PackedColor c) { return static_cast<std::uint8_t>(c >> 24); }

// Moves red, green and blue from a towards b by t; alpha moves from a's alpha
// towards opaque (not towards b's), so mixing opaque colours stays opaque.
// Each channel is rounded half away from zero and clamped to 0..255.
PackedColor lerp_color(PackedColor a, PackedColor b, float t);

}  // namespace ov
