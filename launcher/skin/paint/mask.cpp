/*
 * Makes and applies one-byte-per-pixel coverage masks. fill_mask rasterises paths into a mask,
 * box_blur softens it with moving sums along rows and then columns, and lay_mask blends a colour
 * into a frame through it. Both blur directions share one quotient table and one scratch buffer,
 * and treat values outside the mask as zero, so coverage fades towards the borders.
 */
#include "skin/paint/mask.h"

#include <algorithm>

#include "skin/paint/agg_bridge.h"

namespace ov {

// The paths share one rasteriser and are rendered once, so where paths of the same direction
// overlap the coverage is not added twice.
void fill_mask(CoverageMask& mask, std::span<const ShapePath> paths, const CanvasTransform& transform) {
  if (mask.width == 0 || mask.height == 0) return;
  agg::rendering_buffer buffer(mask.values.data(), mask.width, mask.height, static_cast<int>(mask.width));
  agg::pixfmt_gray8 pixels(buffer);
  agg::renderer_base<agg::pixfmt_gray8> base(pixels);
  agg::rasterizer_scanline_aa<> ras;
  ras.clip_box(0, 0, mask.width, mask.height);
  for (const ShapePath& path : paths) paint_detail::add_filled(ras, path, transform);
  agg::scanline_u8 sl;
  agg::render_scanlines_aa_solid(ras, sl, base, agg::gray8(255));
}

namespace {

// sum / window for every sum a window of bytes can reach: one table look-up
// per value instead of a division.
std::vector<std::uint8_t> quotients(std::uint32_t window) {
  // The largest sum is 255 * window, and zero needs an entry too: a window of 3 takes 766 entries.
  std::vector<std::uint8_t> q(255 * window + 1);
  for (std::uint32_t sum = 0; sum < q.size(); ++sum) q[sum] = static_cast<std::uint8_t>(sum / window);
  return q;
}

// One row blurred in place; `line` holds max(width, height) values.
void blur_row(std::uint8_t* row, std::size_t n, std::uint32_t radius, const std::vector<std::uint8_t>& q,
              std::vector<std::uint32_t>& line) {
  // The sums need values that the loop has already overwritten in the row, hence the copy. The sum
  // starts with the first `radius` values and gains one more at i = 0. With radius 1, the row 0,
  // 90, 0 becomes 30, 30, 30.
  for (std::size_t i = 0; i < n; ++i) line[i] = row[i];
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(radius, n); ++i) sum += line[i];
  for (std::size_t i = 0; i < n; ++i) {
    if (i + radius < n) sum += line[i + radius];
    if (i >= radius + 1) sum -= line[i - radius - 1];
    row[i] = q[sum];
  }
}

// Every column at once, row by row from a copy of the mask, so the pass reads
// memory in order; one running sum per column.
void blur_columns(CoverageMask& mask, std::uint32_t radius, const std::vector<std::uint8_t>& q,
                  std::vector<std::uint32_t>& sums, std::vector<std::uint8_t>& before) {
  const std::size_t w = mask.width, h = mask.height;
  before = mask.values;
  // This is the buffer blur_row used, so it still holds row values; it has at least w entries.
  std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(w), 0U);
  for (std::size_t y = 0; y < std::min<std::size_t>(radius, h); ++y) {
    for (std::size_t x = 0; x < w; ++x) sums[x] += before[y * w + x];
  }
  for (std::size_t y = 0; y < h; ++y) {
    if (y + radius < h) {
      const std::uint8_t* in = &before[(y + radius) * w];
      for (std::size_t x = 0; x < w; ++x) sums[x] += in[x];
    }
    if (y >= radius + 1) {
      const std::uint8_t* out = &before[(y - radius - 1) * w];
      for (std::size_t x = 0; x < w; ++x) sums[x] -= out[x];
    }
    std::uint8_t* row = &mask.values[y * w];
    for (std::size_t x = 0; x < w; ++x) row[x] = q[sums[x]];
  }
}

}  // namespace

// A radius of 0 is raised to 1, so it still blurs; with no passes the mask stays as it is.
void box_blur(CoverageMask& mask, std::uint32_t radius, int passes) {
  if (mask.width == 0 || mask.height == 0) return;
  radius = std::max<std::uint32_t>(radius, 1);
  const std::vector<std::uint8_t> q = quotients(2 * radius + 1);
  const std::size_t w = mask.width, h = mask.height;
  std::vector<std::uint8_t> before;
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<std::uint32_t> line(std::max(w, h));
    for (std::size_t y = 0; y < h; ++y) blur_row(&mask.values[y * w], w, radius, q, line);
    blur_columns(mask, radius, q, line, before);
  }
}

// The opacity comes from strength, not from the colour's own alpha, and strength must not exceed
// 255 or 255 - sa would wrap. Masks of another size are ignored.
void lay_mask(RgbaImage& frame, const CoverageMask& mask, std::uint32_t strength, PackedColor colour) {
  if (frame.width != mask.width || frame.height != mask.height) return;
  const std::uint32_t k[3] = {red_of(colour), green_of(colour), blue_of(colour)};
  for (std::size_t i = 0; i < mask.values.size(); ++i) {
    const std::uint32_t a = std::uint32_t{mask.values[i]} * strength;
    // 1530 is 6 * 255, so pixels whose resulting alpha would be below 6 are left alone.
    if (a < 1530) continue;
    const std::uint32_t sa = a / 255;
    std::uint8_t* px = &frame.pixels[i * 4];
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] * (255 - sa) + k[c] * sa) / 255);
    px[3] = static_cast<std::uint8_t>(px[3] * (255 - sa) / 255 + sa);
  }
}

}  // namespace ov
