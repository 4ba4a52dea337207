// Drawing text runs: one line, left to right, glyph after glyph by their
// advances, with no kerning, shaping or fallback font. A character the face
// lacks is drawn as the face's glyph 0. Positions are the left end of the
// baseline in canvas units; sizes are the em square's height in canvas units.
// Each glyph is rasterised into a buffer the size of its own pixel box and
// only that box's pixels are visited.
//
// Caches: a frame draws the same texts at the same places as the one before,
// so rasterising them anew for every frame would be repeated work. Each thread
// keeps the glyphs it rasterised (up to 4096) and the coverage of the last
// eight outlined texts, keyed by everything they depend on: what is laid from
// there is exactly what rasterising again would give. A face enters those
// keys by its serial number, never by its address, since a face made after
// another is gone may sit where that one was.
#pragma once

#include <optional>
#include <string_view>

#include "paint/color.h"
#include "paint/paint_target.h"

namespace ov {

// In canvas units. Pixels outside it are never touched.
struct ClipRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Draws the text in the weight's face. The baseline lands on a whole pixel
// row (rounded half away from zero) while the horizontal position keeps its
// fraction, so texts sit crisply on rows but are placed exactly along them.
// A drawn text is exactly as wide as measure_text says.
void draw_text(const Skin& skin, RgbaView frame, const CanvasTransform& transform, FontWeight weight,
               PackedColor colour, const std::optional<ClipRect>& clip, float size, float x, float y,
               std::string_view text);

// A 12-unit label with its width centred on x and its baseline at y.
void draw_text_centred(const PaintTarget& target, FontWeight weight, PackedColor colour, std::string_view text, float x,
                       float y);

// Display text in the Black face: white letters with a border of `colour`.
// The border stroke is `outline_width` wide and centred on the letters'
// outlines, so (outline_width - 0.03 * size) / 2 of it shows outside them.
void draw_outlined_text(const PaintTarget& target, std::string_view text, PackedColor colour, float size, float x,
                        float y, float outline_width);

}  // namespace ov
