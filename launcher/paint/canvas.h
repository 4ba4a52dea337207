// Where the 860 x 540 design canvas lands in a frame of any size.
#pragma once

#include <cstdint>

namespace ov {

// Canvas point (x, y) lands on frame pixel (x * scale + offset_x, y * scale + offset_y).
struct CanvasTransform {
  float scale = 1.0F;
  float offset_x = 0.0F;
  float offset_y = 0.0F;

  friend bool operator==(const CanvasTransform&, const CanvasTransform&) = default;
};

// The transform that leaves pixel coordinates as they are: for shapes and
// gradients given in frame pixels.
inline constexpr CanvasTransform kPixelTransform{1.0F, 0.0F, 0.0F};

// The canvas scaled uniformly to fit width x height and centred, the offsets
// rounded half away from zero. The window's pointer mapping uses the same
// placement, so both must come from here.
CanvasTransform place_canvas(std::uint32_t width, std::uint32_t height);

}  // namespace ov
