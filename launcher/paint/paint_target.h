// What the text functions and the button painter draw into: the frame, the
// Skin (read only, for its faces) and where the canvas lies in the frame.
#pragma once

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "skin/skin.h"

namespace ov {

struct PaintTarget {
  RgbaView frame;
  const Skin& skin;
  CanvasTransform transform;
};

}  // namespace ov
