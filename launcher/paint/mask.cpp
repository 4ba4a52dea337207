#include "paint/mask.h"

#include <algorithm>
#include <cstring>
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
    // Packed scanlines hand a shape's inside over as runs of one cover.
    agg::scanline_p8& sl = s.packed;
    sl.reset(s.ras.min_x(), s.ras.max_x());
    const int width = static_cast<int>(mask.width), height = static_cast<int>(mask.height);
    while (s.ras.sweep_scanline(sl)) {
      // The clip keeps cells inside the mask; these bounds are what a
      // renderer would check as well.
      if (sl.y() < 0 || sl.y() >= height) continue;
      std::uint8_t* row = &mask.values[static_cast<std::size_t>(sl.y()) * mask.width];
      unsigned spans = sl.num_spans();
      for (auto span = sl.begin(); spans > 0; --spans, ++span) {
        const bool solid = span->len < 0;
        const int len = solid ? -span->len : span->len;
        const int x0 = std::max<int>(span->x, 0), x1 = std::min<int>(span->x + len, width);
        if (solid && *span->covers == 255) {
          if (x1 > x0) std::memset(row + x0, 255, static_cast<std::size_t>(x1 - x0));
        } else if (solid) {
          for (int x = x0; x < x1; ++x) row[x] = std::max(row[x], *span->covers);
        } else {
          for (int x = x0; x < x1; ++x) row[x] = std::max(row[x], span->covers[x - span->x]);
        }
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
    multiplier_ = static_cast<std::uint32_t>((std::uint64_t{1} << shift_) / window + 1);
  }
  // The multiplier stays below 510 * window + 1, so it fits 32 bits, and the
  // product is a widening one the vectoriser knows.
  std::uint8_t operator()(std::uint32_t sum) const {
    return static_cast<std::uint8_t>((std::uint64_t{sum} * multiplier_) >> shift_);
  }

 private:
  int shift_ = 1;
  std::uint32_t multiplier_ = 0;
};

// A rectangle of the mask, half open.
struct Area {
  std::size_t x0, y0, x1, y1;
};

// A window of 2r + 1 equal values averages to that value, so a pass changes
// a value only near a change: where a line's value differs from the one
// before it, or where it meets the zeros beyond its ends. Each pass works out
// the outputs within the radius of such changes and leaves the rest.

// Calls f(a, b) for every stretch of outputs [a, b) of a line of n values
// that lies within the radius of a change. next_change(k) gives the first
// change at or after k (k = 0 and k = n compare with the zeros beyond the
// ends), or n + 1 when there is none.
template <typename NextChange, typename F>
void near_changes(std::size_t n, std::size_t r, NextChange next_change, F f) {
  std::size_t open_from = 0, open_to = 0;
  bool open = false;
  for (std::size_t k = next_change(0); k <= n; k = next_change(k + 1)) {
    const std::size_t a = k > r ? k - r : 0, b = std::min(k + r, n);
    if (open && a <= open_to) {
      open_to = std::max(open_to, b);
    } else {
      if (open) f(open_from, open_to);
      open_from = a;
      open_to = b;
      open = true;
    }
  }
  if (open) f(open_from, open_to);
}

// The first k >= from where line[k] differs from line[k - 1], zeros beyond
// the ends; eight values at a time through the long equal runs.
std::size_t next_change_in_line(const std::uint8_t* line, std::size_t n, std::size_t from) {
  std::size_t k = from;
  if (k == 0) {
    if (n == 0 || line[0] != 0) return 0;
    k = 1;
  }
  while (k + 8 <= n) {
    std::uint64_t here = 0, before = 0;
    std::memcpy(&here, line + k, 8);
    std::memcpy(&before, line + k - 1, 8);
    if (here != before) break;
    k += 8;
  }
  for (; k < n; ++k) {
    if (line[k] != line[k - 1]) return k;
  }
  if (k == n && line[n - 1] != 0) return n;
  return n + 1;
}

// Outputs [a, b) of one line of n values from its values before the pass,
// `step` apart both in `before` and in `out`, zeros beyond its ends.
void blur_stretch(const std::uint8_t* before, std::uint8_t* out, std::size_t step, std::size_t n, std::size_t a,
                  std::size_t b, std::size_t r, const Divider& q) {
  std::uint32_t sum = 0;
  for (std::size_t i = a > r ? a - r : 0; i < std::min(a + r + 1, n); ++i) sum += before[i * step];
  for (std::size_t i = a; i < b; ++i) {
    out[i * step] = q(sum);
    if (i + r + 1 < n) sum += before[(i + r + 1) * step];
    if (i >= r) sum -= before[(i - r) * step];
  }
}

// blur_stretch of eight neighbouring columns at once, a row of the mask
// apart, so each step of the window is one row of eight values.
void blur_strip(const std::uint8_t* before, std::uint8_t* out, std::size_t w, std::size_t n, std::size_t a,
                std::size_t b, std::size_t r, const Divider& q) {
  constexpr std::size_t kColumns = 8;
  std::uint32_t sums[kColumns] = {};
  for (std::size_t i = a > r ? a - r : 0; i < std::min(a + r + 1, n); ++i) {
    for (std::size_t c = 0; c < kColumns; ++c) sums[c] += before[i * w + c];
  }
  for (std::size_t i = a; i < b; ++i) {
    for (std::size_t c = 0; c < kColumns; ++c) out[i * w + c] = q(sums[c]);
    if (i + r + 1 < n) {
      for (std::size_t c = 0; c < kColumns; ++c) sums[c] += before[(i + r + 1) * w + c];
    }
    if (i >= r) {
      for (std::size_t c = 0; c < kColumns; ++c) sums[c] -= before[(i - r) * w + c];
    }
  }
}

// Every row of the area, each from a copy of itself.
void blur_rows(CoverageMask& mask, const Area& a, std::uint32_t radius, const Divider& q,
               std::vector<std::uint8_t>& line) {
  const std::size_t n = a.x1 - a.x0;
  for (std::size_t y = a.y0; y < a.y1; ++y) {
    std::uint8_t* row = &mask.values[y * mask.width + a.x0];
    std::memcpy(line.data(), row, n);
    near_changes(
        n, radius, [&](std::size_t k) { return next_change_in_line(line.data(), n, k); },
        [&](std::size_t from, std::size_t to) { blur_stretch(line.data(), row, 1, n, from, to, radius, q); });
  }
}

// Every column of the area, eight at a time, from a copy of the mask.
void blur_columns(CoverageMask& mask, const Area& a, std::uint32_t radius, const Divider& q,
                  std::vector<std::uint8_t>& before) {
  const std::size_t w = mask.width, n = a.y1 - a.y0;
  before = mask.values;
  for (std::size_t x0 = a.x0; x0 < a.x1; x0 += 8) {
    const std::size_t columns = std::min<std::size_t>(8, a.x1 - x0);
    const std::uint8_t* first = &before[a.y0 * w + x0];
    // A change in any of the eight columns counts for all of them: a few
    // more outputs worked out, one comparison per row.
    auto next_change = [&](std::size_t k) -> std::size_t {
      static constexpr std::uint8_t kZeros[8] = {};
      for (; k <= n; ++k) {
        const std::uint8_t* here = k < n ? first + k * w : kZeros;
        const std::uint8_t* above = k > 0 ? first + (k - 1) * w : kZeros;
        if (columns == 8) {
          std::uint64_t h = 0, b = 0;
          std::memcpy(&h, here, 8);
          std::memcpy(&b, above, 8);
          if (h != b) return k;
        } else if (std::memcmp(here, above, columns) != 0) {
          return k;
        }
      }
      return n + 1;
    };
    near_changes(n, radius, next_change, [&](std::size_t from, std::size_t to) {
      if (columns == 8) {
        blur_strip(first, &mask.values[a.y0 * w + x0], w, n, from, to, radius, q);
        return;
      }
      for (std::size_t c = 0; c < columns; ++c) {
        blur_stretch(first + c, &mask.values[a.y0 * w + x0 + c], w, n, from, to, radius, q);
      }
    });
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
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> line(mask.width);
  for (int pass = 0; pass < passes; ++pass) {
    blur_rows(mask, *area, radius, q, line);
    blur_columns(mask, *area, radius, q, before);
  }
}

namespace {

// x / 255 for x up to 255 * 255, exactly. Every value here fits 16 bits, so
// the vectoriser works on eight pixels' channels at a time.
std::uint16_t div255(std::uint16_t x) { return static_cast<std::uint16_t>((x + 1U + (x >> 8U)) >> 8U); }

}  // namespace

void lay_mask(RgbaView frame, const CoverageMask& mask, std::uint32_t strength, PackedColor colour) {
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
