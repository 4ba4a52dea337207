// Filling and stroking paths into a frame. This and its siblings in this
// folder are the only code that talks to the rasteriser; everything is
// anti-aliased and blended source-over onto the frame's premultiplied bytes.
//
// A cache: each thread keeps the last small image pattern it resampled (the
// mascot, drawn in the same place in every frame) with a copy of its source
// bytes and placement, so drawing it again skips the bicubic resampling. The
// key is the bytes themselves, not where they lie, so a later image at a
// freed address is never mistaken for it.
#pragma once

#include <memory>

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "paint/paint.h"
#include "paint/path.h"

namespace ov {

// Fills the path's inside (non-zero winding) through the transform. Curves
// are flattened finely enough for the transform's scale.
void fill_path(RgbaView frame, const ShapePath& path, const Paint& paint, const CanvasTransform& transform);

// Strokes the path in a solid colour with round caps and joins. The width is
// in the path's own units (before the transform); half of it lies outside a
// closed shape. A stroke thinner than a pixel stays faintly visible.
void stroke_path(RgbaView frame, const CanvasTransform& transform, const ShapePath& path, PackedColor colour,
                 float width);

// The coverage one fill or stroke gives a frame's pixels, worked out once and
// laid again with a colour: exactly the pixels filling or stroking anew would
// give. For shapes drawn the same way in every frame.
class Coverage {
 public:
  Coverage();
  Coverage(Coverage&&) noexcept;
  Coverage& operator=(Coverage&&) noexcept;
  ~Coverage();

  // For a frame of width x height pixels.
  static Coverage of_fill(const ShapePath& path, const CanvasTransform& transform, std::uint32_t width,
                          std::uint32_t height);
  static Coverage of_stroke(const ShapePath& path, const CanvasTransform& transform, float stroke_width,
                            std::uint32_t width, std::uint32_t height);

  // Blends the colour source-over where the shape covers the frame.
  void lay(RgbaView frame, PackedColor colour) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
