#include "paint/mask.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "paint/agg_bridge.h"

namespace ov {

void fill_mask(CoverageMask& mask, std::span<const ShapePath> paths, const CanvasTransform& transform) {
  if (mask.width == 0 || mask.height == 0) return;
  // One shape at a time: a single rasteriser pass over all of them would add
  // up the coverages of edges that share a pixel.
  for (const ShapePath& path : paths) {
    if (path.empty()) continue;
    paint_detail::Scratch& s =
        paint_detail::rasterised(paint_detail::Outline::filled(path), transform, mask.width, mask.height);
    if (!s.ras.rewind_scanlines()) continue;
    agg::scanline_u8& sl = s.unpacked;
    sl.reset(s.ras.min_x(), s.ras.max_x());
    const int width = static_cast<int>(mask.width), height = static_cast<int>(mask.height);
    while (s.ras.sweep_scanline(sl)) {
      // The clip keeps cells inside the mask; these bounds are what a
      // renderer would check as well.
      if (sl.y() < 0 || sl.y() >= height) continue;
      std::uint8_t* row = &mask.values[static_cast<std::size_t>(sl.y()) * mask.width];
      unsigned spans = sl.num_spans();
      for (auto span = sl.begin(); spans > 0; --spans, ++span) {
        const int x0 = std::max<int>(span->x, 0), x1 = std::min<int>(span->x + span->len, width);
        for (int x = x0; x < x1; ++x) row[x] = std::max(row[x], span->covers[x - span->x]);
      }
    }
  }
}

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

}  // namespace

void box_blur(CoverageMask& mask, std::uint32_t radius, int passes) {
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

namespace {

// x / 255 for x up to 255 * 255, exactly. Every value here fits 16 bits, so
// the vectoriser works on eight pixels' channels at a time.
std::uint16_t div255(std::uint16_t x) { return static_cast<std::uint16_t>((x + 1U + (x >> 8U)) >> 8U); }

}  // namespace

void lay_mask(RgbaImage& frame, const CoverageMask& mask, std::uint32_t strength, PackedColor colour) {
  if (frame.width != mask.width || frame.height != mask.height) return;
  const auto f = static_cast<std::uint16_t>(std::min<std::uint32_t>(strength, 255));
  const std::uint16_t k0 = red_of(colour), k1 = green_of(colour), k2 = blue_of(colour);
  std::uint8_t* px = frame.pixels.data();
  const std::uint8_t* m = mask.values.data();
  const std::size_t n = mask.values.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<std::uint16_t>(m[i] * f);
    // Below the threshold sa is 0, and the formulas below then give every
    // channel back unchanged: no branch, so the loop vectorises.
    const std::uint16_t sa = a < 1530 ? 0 : div255(a);
    const auto keep = static_cast<std::uint16_t>(255 - sa);
    std::uint8_t* p = px + i * 4;
    p[0] = static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(p[0] * keep + k0 * sa)));
    p[1] = static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(p[1] * keep + k1 * sa)));
    p[2] = static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(p[2] * keep + k2 * sa)));
    p[3] = static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(p[3] * keep)) + sa);
  }
}

}  // namespace ov
