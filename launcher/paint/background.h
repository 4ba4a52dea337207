// The background layer, effect by effect: the window body with its glow and
// the shapes' drop shadow laid in one pass, the window shapes, and the art
// with its outline and vignette. Each pass skips the pixels a later opaque
// fill paints over whole, and works only within its own effect's bounds.
// Private to this folder; the benchmarks time each effect through it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "paint/mask.h"
#include "paint/path.h"

namespace ov::paint_detail {

// Per row of a frame, the runs [x0, x1) that the window shapes' white fills
// cover whole, sorted and merged: whatever lies beneath them is painted over.
class CoveredRuns {
 public:
  struct Run {
    std::int32_t x0, x1;
  };
  CoveredRuns(const CanvasTransform& t, std::uint32_t width, std::uint32_t height);
  const std::vector<Run>& row(std::uint32_t y) const { return rows_[y]; }

 private:
  std::vector<std::vector<Run>> rows_;
};

// The five window shapes, in the order they are stroked and filled.
std::array<ShapePath, 5> window_shapes();

// The shapes' coverage 7 canvas units down, blurred: the drop shadow's mask.
CoverageMask shadow_mask(const CanvasTransform& t, std::uint32_t width, std::uint32_t height);

// Onto a clear layer: with the Linux look the body's gradient and glow, and
// in either look the shadow mask laid as the drop shadow, all in one pass
// over the pixels the shapes do not cover whole.
void paint_body(RgbaImage& layer, const CanvasTransform& t, const CoverageMask& shadow, const CoveredRuns& covered,
                bool linux_look);

// The window shapes' outlines, then their white fills.
void paint_window_shapes(RgbaImage& layer, const CanvasTransform& t);

// The art covering the art box, its outline and its vignette.
void paint_art(RgbaImage& layer, const CanvasTransform& t, const RgbaImage& art);

// The whole layer onto a clear one of the frame's size.
void paint_background(RgbaImage& layer, const CanvasTransform& t, const RgbaImage& art, bool linux_look);

}  // namespace ov::paint_detail
