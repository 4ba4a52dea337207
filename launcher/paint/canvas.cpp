/*
 * Fits the canvas by the tighter axis ratio and centres it: a 1720 x 1200 frame gives scale 2 and
 * offsets 0 and 60.
 */
#include "paint/canvas.h"

#include <algorithm>
#include <cmath>

#include "common/layout.h"

namespace ov {

CanvasTransform place_canvas(std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float scale = std::min(w / kCanvasWidth, h / kCanvasHeight);
  return CanvasTransform{scale, std::round((w - kCanvasWidth * scale) / 2.0F),
                         std::round((h - kCanvasHeight * scale) / 2.0F)};
}

}  // namespace ov
