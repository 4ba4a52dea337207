// Filling and stroking paths into a frame. This and its siblings in this
// folder are the only code that talks to the rasteriser; everything is
// anti-aliased and blended source-over onto the frame's premultiplied bytes.
#pragma once

#include "common/rgba_image.h"
#include "skin/paint/canvas.h"
#include "skin/paint/paint.h"
#include "skin/paint/path.h"

namespace ov {

// Fills the path's inside (non-zero winding) through the transform. Curves
// are flattened finely enough for the transform's scale.
void fill_path(RgbaImage& frame, const ShapePath& path, const Paint& paint, const CanvasTransform& transform);

// Strokes the path in a solid colour with round caps and joins. The width is
// in the path's own units (before the transform); half of it lies outside a
// closed shape. A stroke thinner than a pixel stays faintly visible.
void stroke_path(RgbaImage& frame, const CanvasTransform& transform, const ShapePath& path, PackedColor colour,
                 float width);

}  // namespace ov
