#include "paint/reference/reference_background.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "common/layout.h"
#include "paint/fill.h"
#include "paint/mask.h"
#include "paint/paint.h"
#include "paint/path.h"
#include "paint/window_palette.h"

namespace ov::reference {
namespace {

// sum / window, dropping the remainder, without a division: a multiply by the
// reciprocal rounded up, then a shift. The shift is large enough that the
// rounding stays below one unit for every sum a window of bytes can reach,
// so the quotient is exact.
class Divider {
 public:
  explicit Divider(std::uint32_t window) {
    const std::uint64_t largest = std::uint64_t{255} * window;
    while ((std::uint64_t{1} << shift_) <= window * largest) ++shift_;
    multiplier_ = (std::uint64_t{1} << shift_) / window + 1;
  }
  std::uint8_t operator()(std::uint32_t sum) const { return static_cast<std::uint8_t>((sum * multiplier_) >> shift_); }

 private:
  int shift_ = 1;
  std::uint64_t multiplier_ = 0;
};

// One row blurred in place; `line` holds max(width, height) values. The
// running sum gains the value entering the window and loses the one leaving
// it; the loop is split where those exist, so its body has no branch.
void blur_row(std::uint8_t* row, std::size_t n, std::uint32_t radius, const Divider& q,
              std::vector<std::uint32_t>& line) {
  std::uint32_t* v = line.data();
  for (std::size_t i = 0; i < n; ++i) v[i] = row[i];
  const std::size_t r = radius;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < std::min(r, n); ++i) sum += v[i];
  std::size_t i = 0;
  for (; i < n && i <= r; ++i) {  // nothing has left the window yet
    if (i + r < n) sum += v[i + r];
    row[i] = q(sum);
  }
  for (; i + r < n; ++i) {
    sum += v[i + r];
    sum -= v[i - r - 1];
    row[i] = q(sum);
  }
  for (; i < n; ++i) {  // nothing more enters
    sum -= v[i - r - 1];
    row[i] = q(sum);
  }
}

// A rectangle of the mask, half open.
struct Area {
  std::size_t x0, y0, x1, y1;
};

// Every column of the area at once, row by row from a copy of the mask, so the
// pass reads memory in order; one running sum per column.
void blur_columns(CoverageMask& mask, const Area& a, std::uint32_t radius, const Divider& q,
                  std::vector<std::uint32_t>& sums, std::vector<std::uint8_t>& before) {
  const std::size_t w = mask.width, n = a.x1 - a.x0;
  before = mask.values;
  std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(n), 0U);
  auto add_row = [&](std::size_t y) {
    const std::uint8_t* in = &before[y * w + a.x0];
    for (std::size_t x = 0; x < n; ++x) sums[x] += in[x];
  };
  auto remove_row = [&](std::size_t y) {
    const std::uint8_t* out = &before[y * w + a.x0];
    for (std::size_t x = 0; x < n; ++x) sums[x] -= out[x];
  };
  for (std::size_t y = a.y0; y < std::min<std::size_t>(a.y0 + radius, a.y1); ++y) add_row(y);
  for (std::size_t y = a.y0; y < a.y1; ++y) {
    if (y + radius < a.y1) add_row(y + radius);
    if (y >= a.y0 + radius + 1) remove_row(y - radius - 1);
    std::uint8_t* row = &mask.values[y * w + a.x0];
    for (std::size_t x = 0; x < n; ++x) row[x] = q(sums[x]);
  }
}

// The smallest area holding every value that is not 0, grown by `margin` on
// each side within the mask; nothing when the mask is all 0.
std::optional<Area> inked_area(const CoverageMask& mask, std::size_t margin) {
  const std::size_t w = mask.width, h = mask.height;
  Area a{w, h, 0, 0};
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &mask.values[y * w];
    const auto first = std::find_if(row, row + w, [](std::uint8_t v) { return v != 0; });
    if (first == row + w) continue;
    const auto last = std::find_if(std::make_reverse_iterator(row + w), std::make_reverse_iterator(first),
                                   [](std::uint8_t v) { return v != 0; });
    a.x0 = std::min<std::size_t>(a.x0, static_cast<std::size_t>(first - row));
    a.x1 = std::max<std::size_t>(a.x1, static_cast<std::size_t>(last.base() - row));
    a.y0 = std::min(a.y0, y);
    a.y1 = y + 1;
  }
  if (a.x1 == 0) return std::nullopt;
  return Area{a.x0 > margin ? a.x0 - margin : 0, a.y0 > margin ? a.y0 - margin : 0, std::min(a.x1 + margin, w),
              std::min(a.y1 + margin, h)};
}

void old_box_blur(CoverageMask& mask, std::uint32_t radius, int passes) {
  if (mask.width == 0 || mask.height == 0 || passes <= 0) return;
  radius = std::max<std::uint32_t>(radius, 1);
  // A pass spreads values by at most the radius along each axis, and what
  // stays 0 needs no work: only the inked area, grown by every pass's reach,
  // is blurred (values beyond it count as 0 either way).
  const std::optional<Area> area = inked_area(mask, std::size_t{radius} * static_cast<std::size_t>(passes));
  if (!area) return;
  const Divider q(2 * radius + 1);
  const std::size_t w = mask.width;
  std::vector<std::uint8_t> before;
  std::vector<std::uint32_t> line(std::max<std::size_t>(mask.width, mask.height));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t y = area->y0; y < area->y1; ++y) {
      blur_row(&mask.values[y * w + area->x0], area->x1 - area->x0, radius, q, line);
    }
    blur_columns(mask, *area, radius, q, line, before);
  }
}

using paint_detail::kArtBox;
using paint_detail::kBodyBottom;
using paint_detail::kBodyTop;
using paint_detail::kBottomBar;
using paint_detail::kGlowCentre;
using paint_detail::kGlowEdge;
using paint_detail::kMainPanel;
using paint_detail::kShadow;
using paint_detail::kShapeOutline;
using paint_detail::kThinOutline;
using paint_detail::kVignetteCentre;
using paint_detail::kVignetteEdge;
using paint_detail::kWhite;

std::uint32_t blur_radius(float scale) {
  const float r = std::round(5 * scale);
  return r >= 1 ? static_cast<std::uint32_t>(r) : 1;
}

std::array<ShapePath, 5> window_shapes() {
  return {box_path(kMainPanel), box_path(kBottomBar), circle_path(698, 440, 88), circle_path(806, 44, 16),
          circle_path(768, 37, 16)};
}

void paint_body(RgbaImage& layer, const CanvasTransform& t) {
  const float w = static_cast<float>(layer.width), h = static_cast<float>(layer.height);
  const ShapePath whole = box_path({0, 0, 0, 0, 0, 0, w, h});
  const GradientStop body[] = {{0, kBodyTop}, {1, kBodyBottom}};
  fill_path(layer, whole, linear_gradient(body, t.offset_y, t.offset_y + kCanvasHeight * t.scale), kPixelTransform);
  const GradientStop glow[] = {{0, kGlowCentre}, {1, kGlowEdge}};
  if (auto paint = radial_paint(430 * t.scale + t.offset_x, 230 * t.scale + t.offset_y, 560 * t.scale, glow)) {
    fill_path(layer, whole, *paint, kPixelTransform);
  }
}

void paint_drop_shadow(RgbaImage& layer, const CanvasTransform& t, const std::array<ShapePath, 5>& shapes,
                       bool linux_look) {
  CoverageMask mask(layer.width, layer.height);
  fill_mask(mask, shapes, CanvasTransform{t.scale, t.offset_x, t.offset_y + 7 * t.scale});
  old_box_blur(mask, blur_radius(t.scale), 3);
  lay_mask(layer, mask, linux_look ? 200 : 150, kShadow);
}

void paint_art(RgbaImage& layer, const CanvasTransform& t, const RgbaImage& art) {
  const ShapePath art_box = box_path(kArtBox);
  if (!art.empty()) {
    const float aw = static_cast<float>(art.width), ah = static_cast<float>(art.height);
    const float c = std::max(kArtBox.width / aw, kArtBox.height / ah);
    const ImagePaint pattern{&art, kArtBox.x + (kArtBox.width - aw * c) / 2, kArtBox.y + (kArtBox.height - ah * c) / 2,
                             c, c};
    fill_path(layer, art_box, pattern, t);
  }
  stroke_path(layer, t, art_box, kThinOutline, 1);
  const GradientStop vignette[] = {{0, kVignetteCentre}, {1, kVignetteEdge}};
  if (auto paint = radial_paint(230, 120, 210, vignette)) fill_path(layer, art_box, *paint, t);
}

}  // namespace

RgbaImage background_layer(const Skin& skin, std::uint32_t width, std::uint32_t height, bool linux_look) {
  RgbaImage layer(width, height);
  const CanvasTransform t = place_canvas(width, height);
  if (linux_look) paint_body(layer, t);
  const std::array<ShapePath, 5> shapes = window_shapes();
  paint_drop_shadow(layer, t, shapes, linux_look);
  for (const ShapePath& shape : shapes) stroke_path(layer, t, shape, kShapeOutline, 6);
  for (const ShapePath& shape : shapes) fill_path(layer, shape, solid_paint(kWhite), t);
  paint_art(layer, t, skin.art);
  return layer;
}

}  // namespace ov::reference
