// 8-bit coverage masks: what the soft drop shadow is made of.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "paint/color.h"
#include "paint/path.h"

namespace ov {

struct CoverageMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> values;  // width * height, rows from the top

  CoverageMask(std::uint32_t w, std::uint32_t h) : width(w), height(h), values(std::size_t{w} * h, 0) {}
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return values[std::size_t{y} * width + x]; }
};

// Adds the union of the paths (each filled non-zero winding, anti-aliased)
// through the transform: every value becomes the largest of its own and each
// shape's coverage, so where shapes overlap, even along an anti-aliased edge
// they share, the coverage is that of one shape, not a sum.
void fill_mask(CoverageMask& mask, std::span<const ShapePath> paths, const CanvasTransform& transform);

// A box blur of the given radius (at least 1), repeated `passes` times; each
// pass treats every row, then every column. Each output is the sum of the
// 2 * radius + 1 values around it divided by 2 * radius + 1, dropping the
// remainder, with values outside the mask counting as 0. The cost per value
// does not depend on the radius.
void box_blur(CoverageMask& mask, std::uint32_t radius, int passes);

// Lays `colour` (its alpha ignored) onto the frame where the mask is: the
// alpha laid is mask * strength / 255 when mask * strength reaches 1530, and
// nothing below that, so the faint tail of a blur leaves the frame untouched.
// Integer arithmetic throughout, so every machine gets the same bytes.
// `strength` is at most 255.
void lay_mask(RgbaView frame, const CoverageMask& mask, std::uint32_t strength, PackedColor colour);

}  // namespace ov
