/*
 * Mixes packed colours channel by channel in float; a t outside 0..1 extrapolates until the clamp
 * stops it.
 */
#include "paint/color.h"

#include <algorithm>
#include <cmath>

namespace ov {
namespace {

std::uint32_t mix_channel(std::uint8_t from, std::uint8_t to, float t) {
  const float v = static_cast<float>(from) + (static_cast<float>(to) - static_cast<float>(from)) * t;
  const float rounded = std::round(v);
  // Must precede the cast, which is undefined for negative values.
  if (!(rounded > 0.0F)) return 0;  // also a t that is not a number
  return static_cast<std::uint32_t>(std::min(rounded, 255.0F));
}

}  // namespace

PackedColor lerp_color(PackedColor a, PackedColor b, float t) {
  const std::uint32_t r = mix_channel(red_of(a), red_of(b), t);
  const std::uint32_t g = mix_channel(green_of(a), green_of(b), t);
  const std::uint32_t bl = mix_channel(blue_of(a), blue_of(b), t);
  // Alpha 128 at t = 0.5 gives 191.5, so 192.
  const std::uint32_t al = mix_channel(alpha_of(a), 255, t);
  return (al << 24) | (bl << 16) | (g << 8) | r;
}

}  // namespace ov
