#include "paint/mask.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "paint/agg_bridge.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// floor(sum / window) for every sum a window of bytes reaches, as a 16-bit
// multiply-high and a shift, so eight sums divide in one instruction. Not
// every window has such a pair; then `exact` is false and the caller keeps
// the wide division.
struct WordDivider {
  std::uint16_t multiplier = 0;
  int shift = 0;
  bool exact = false;

  explicit WordDivider(std::uint32_t window) {
    const std::uint32_t largest = 255 * window;
    if (largest > 0xffff) return;
    for (shift = 0; shift < 16; ++shift) {
      const std::uint64_t m = ((std::uint64_t{1} << (16 + shift)) + window - 1) / window;
      if (m > 0xffff) return;
      // The quotient grows with the sum, so it is exact everywhere once it is
      // exact at both ends of every stretch of sums that share a quotient.
      exact = true;
      for (std::uint32_t k = 0; k <= 255 && exact; ++k) {
        const std::uint32_t low = k * window, high = std::min(low + window - 1, largest);
        exact = ((low * m) >> (16 + shift)) == k && ((high * m) >> (16 + shift)) == k;
      }
      if (exact) {
        multiplier = static_cast<std::uint16_t>(m);
        return;
      }
    }
  }
};

// blur_stretch of eight neighbouring lines at once, `step` apart along the
// lines, the eight values of one step side by side, so each step of the
// window is one row of eight values.
void blur_strip(const std::uint8_t* before, std::uint8_t* out, std::size_t step, std::size_t n, std::size_t a,
                std::size_t b, std::size_t r, const Divider& q, const WordDivider& wq) {
  constexpr std::size_t kColumns = 8;
#ifdef __SSE2__
  if (wq.exact) {
    // Every sum fits 16 bits (the divider checked 255 * window does).
    const __m128i zero = _mm_setzero_si128();
    auto at = [&](std::size_t i) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(before + i * step)), zero);
    };
    __m128i sum = zero;
    for (std::size_t i = a > r ? a - r : 0; i < std::min(a + r + 1, n); ++i) sum = _mm_add_epi16(sum, at(i));
    const __m128i m = _mm_set1_epi16(static_cast<std::int16_t>(wq.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(wq.shift);
    for (std::size_t i = a; i < b; ++i) {
      const __m128i v = _mm_srl_epi16(_mm_mulhi_epu16(sum, m), shift);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * step), _mm_packus_epi16(v, v));
      if (i + r + 1 < n) sum = _mm_add_epi16(sum, at(i + r + 1));
      if (i >= r) sum = _mm_sub_epi16(sum, at(i - r));
    }
    return;
  }
#else
  (void)wq;
#endif
  std::uint32_t sums[kColumns] = {};
  for (std::size_t i = a > r ? a - r : 0; i < std::min(a + r + 1, n); ++i) {
    for (std::size_t c = 0; c < kColumns; ++c) sums[c] += before[i * step + c];
  }
  for (std::size_t i = a; i < b; ++i) {
    for (std::size_t c = 0; c < kColumns; ++c) out[i * step + c] = q(sums[c]);
    if (i + r + 1 < n) {
      for (std::size_t c = 0; c < kColumns; ++c) sums[c] += before[(i + r + 1) * step + c];
    }
    if (i >= r) {
      for (std::size_t c = 0; c < kColumns; ++c) sums[c] -= before[(i - r) * step + c];
    }
  }
}

// The steps k in [0, n] of a bundle of lines where any of them changes
// (step k differs from step k - 1, zeros beyond the ends), one bit each, so
// the flat stretches between changes cost a word of bits, not a comparison
// per step.
class Changes {
 public:
  void reset(std::size_t n) {
    n_ = n;
    bits_.assign(n / 64 + 1, 0);
  }
  void mark(std::size_t k) { bits_[k / 64] |= std::uint64_t{1} << (k % 64); }
  // The first change at or after k, or n + 1 when there is none.
  std::size_t next(std::size_t k) const {
    if (k > n_) return n_ + 1;
    std::size_t word = k / 64;
    std::uint64_t w = bits_[word] & (~std::uint64_t{0} << (k % 64));
    while (w == 0) {
      if (++word == bits_.size()) return n_ + 1;
      w = bits_[word];
    }
    return word * 64 + static_cast<std::size_t>(__builtin_ctzll(w));
  }

 private:
  std::size_t n_ = 0;
  std::vector<std::uint64_t> bits_;
};

// Blurs `columns` (at most eight) neighbouring lines of n values, each step
// along them `step` bytes on, from `before` into `out`; only the outputs
// near a change are worked out. A change in any of the lines counts for all
// of them: a few more outputs, and one set of changes for the bundle.
void blur_lines(const std::uint8_t* before, std::uint8_t* out, std::size_t step, std::size_t n, std::size_t columns,
                std::size_t radius, const Divider& q, const WordDivider& wq, const Changes& changes) {
  near_changes(
      n, radius, [&](std::size_t k) { return changes.next(k); },
      [&](std::size_t from, std::size_t to) {
        if (columns == 8) {
          blur_strip(before, out, step, n, from, to, radius, q, wq);
          return;
        }
        for (std::size_t c = 0; c < columns; ++c) blur_stretch(before + c, out + c, step, n, from, to, radius, q);
      });
}

// The changes of a bundle of `columns` lines, `step` apart along them.
void find_changes(const std::uint8_t* lines, std::size_t step, std::size_t n, std::size_t columns, Changes& changes) {
  static constexpr std::uint8_t kZeros[8] = {};
  changes.reset(n);
  if (n == 0) return;
  if (std::memcmp(lines, kZeros, columns) != 0) changes.mark(0);
  if (std::memcmp(lines + (n - 1) * step, kZeros, columns) != 0) changes.mark(n);
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint8_t* here = lines + k * step;
    if (columns == 8) {
      std::uint64_t h = 0, b = 0;
      std::memcpy(&h, here, 8);
      std::memcpy(&b, here - step, 8);
      if (h != b) changes.mark(k);
    } else if (std::memcmp(here, here - step, columns) != 0) {
      changes.mark(k);
    }
  }
}

// Eight rows of `n` bytes, `stride` apart, as n groups of eight (one byte of
// each row), and back again with the roles swapped.
void gather_rows(const std::uint8_t* rows, std::size_t stride, std::size_t n, std::uint8_t* groups) {
  std::size_t x = 0;
#ifdef __SSE2__
  for (; x + 8 <= n; x += 8) {
    __m128i r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows + j * stride + x));
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    auto* to = reinterpret_cast<__m128i*>(groups + x * 8);
    _mm_storeu_si128(to, _mm_unpacklo_epi32(b0, b2));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(b0, b2));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(b1, b3));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(b1, b3));
  }
#endif
  for (; x < n; ++x) {
    for (std::size_t j = 0; j < 8; ++j) groups[x * 8 + j] = rows[j * stride + x];
  }
}

void scatter_rows(const std::uint8_t* groups, std::size_t n, std::uint8_t* rows, std::size_t stride) {
  std::size_t x = 0;
#ifdef __SSE2__
  for (; x + 8 <= n; x += 8) {
    const auto* from = reinterpret_cast<const __m128i*>(groups + x * 8);
    // Eight groups of eight are an 8 x 8 block: the same shuffle turns it back.
    __m128i g[8];
    for (std::size_t j = 0; j < 4; ++j) {
      const __m128i v = _mm_loadu_si128(from + j);
      g[2 * j] = v;
      g[2 * j + 1] = _mm_unpackhi_epi64(v, v);
    }
    const __m128i a0 = _mm_unpacklo_epi8(g[0], g[1]), a1 = _mm_unpacklo_epi8(g[2], g[3]);
    const __m128i a2 = _mm_unpacklo_epi8(g[4], g[5]), a3 = _mm_unpacklo_epi8(g[6], g[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};
    for (std::size_t j = 0; j < 4; ++j) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rows + (2 * j) * stride + x), c[j]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rows + (2 * j + 1) * stride + x), _mm_unpackhi_epi64(c[j], c[j]));
    }
  }
#endif
  for (; x < n; ++x) {
    for (std::size_t j = 0; j < 8; ++j) rows[j * stride + x] = groups[x * 8 + j];
  }
}

// The changes of eight rows of n values, `stride` apart, read in place: a
// step changes where any of the rows does.
void find_row_changes(const std::uint8_t* rows, std::size_t stride, std::size_t n, Changes& changes) {
  changes.reset(n);
  if (n == 0) return;
  for (std::size_t j = 0; j < 8; ++j) {
    if (rows[j * stride] != 0) changes.mark(0);
    if (rows[j * stride + n - 1] != 0) changes.mark(n);
  }
  std::size_t k = 1;
#ifdef __SSE2__
  for (; k + 16 <= n; k += 16) {
    int same = 0xffff;
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint8_t* p = rows + j * stride + k;
      same &= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1))));
    }
    for (auto differ = static_cast<unsigned>(~same & 0xffff); differ != 0; differ &= differ - 1) {
      changes.mark(k + static_cast<std::size_t>(__builtin_ctz(differ)));
    }
  }
#endif
  for (; k < n; ++k) {
    for (std::size_t j = 0; j < 8; ++j) {
      if (rows[j * stride + k] != rows[j * stride + k - 1]) {
        changes.mark(k);
        break;
      }
    }
  }
}

// Every row of the area. Eight rows at a time are turned into groups of
// eight, so their window slides over all eight at once as a column's does;
// the rows left over go one by one, each from a copy of itself.
void blur_rows(CoverageMask& mask, const Area& a, std::uint32_t radius, const Divider& q, const WordDivider& wq,
               std::vector<std::uint8_t>& line, std::vector<std::uint8_t>& groups, Changes& changes) {
  const std::size_t n = a.x1 - a.x0, w = mask.width, r = radius;
  groups.resize(n * 16);
  std::uint8_t* before = groups.data();
  std::uint8_t* after = groups.data() + n * 8;
  struct Stretch {
    std::size_t from, to;
  };
  std::vector<Stretch> stretches;
  std::size_t y = a.y0;
  for (; y + 8 <= a.y1; y += 8) {
    std::uint8_t* rows = &mask.values[y * w + a.x0];
    find_row_changes(rows, w, n, changes);
    stretches.clear();
    near_changes(
        n, r, [&](std::size_t k) { return changes.next(k); },
        [&](std::size_t from, std::size_t to) {
          stretches.push_back({from, to});
        });
    // Only the stretches near a change, and the values their windows read,
    // are turned into groups; every group is made before any is written back.
    for (const Stretch& s : stretches) {
      const std::size_t lo = s.from > r ? s.from - r : 0, hi = std::min(s.to + r, n);
      gather_rows(rows + lo, w, hi - lo, before + lo * 8);
    }
    for (const Stretch& s : stretches) blur_strip(before, after, 8, n, s.from, s.to, r, q, wq);
    for (const Stretch& s : stretches) scatter_rows(after + s.from * 8, s.to - s.from, rows + s.from, w);
  }
  for (; y < a.y1; ++y) {
    std::uint8_t* row = &mask.values[y * w + a.x0];
    std::memcpy(line.data(), row, n);
    near_changes(
        n, radius, [&](std::size_t k) { return next_change_in_line(line.data(), n, k); },
        [&](std::size_t from, std::size_t to) { blur_stretch(line.data(), row, 1, n, from, to, radius, q); });
  }
}

// Every column of the area, eight at a time, from a copy of the mask. The
// changes of every strip of eight columns are found in one sweep down the
// rows, so the mask is read row by row, as it lies in memory.
void blur_columns(CoverageMask& mask, const Area& a, std::uint32_t radius, const Divider& q, const WordDivider& wq,
                  std::vector<std::uint8_t>& before, std::vector<Changes>& changes) {
  const std::size_t w = mask.width, n = a.y1 - a.y0;
  before = mask.values;
  const std::size_t strips = (a.x1 - a.x0 + 7) / 8;
  changes.resize(strips);
  for (std::size_t s = 0; s < strips; ++s) {
    const std::size_t x0 = a.x0 + s * 8;
    if (x0 + 8 > a.x1) {
      find_changes(&before[a.y0 * w + x0], w, n, a.x1 - x0, changes[s]);
    } else {
      changes[s].reset(n);
    }
  }
  const std::size_t whole = (a.x1 - a.x0) / 8;
  const std::vector<std::uint8_t> zeros(whole * 8, 0);
  for (std::size_t k = 0; k <= n; ++k) {
    const std::uint8_t* here = k < n ? &before[(a.y0 + k) * w + a.x0] : zeros.data();
    const std::uint8_t* above = k > 0 ? &before[(a.y0 + k - 1) * w + a.x0] : zeros.data();
    std::size_t s = 0;
#ifdef __SSE2__
    // Two strips a comparison: each half of the mask of equal bytes is one.
    for (; s + 2 <= whole; s += 2) {
      const int same =
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(here + s * 8)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + s * 8))));
      if (same == 0xffff) continue;
      if ((same & 0xff) != 0xff) changes[s].mark(k);
      if ((same >> 8) != 0xff) changes[s + 1].mark(k);
    }
#endif
    for (; s < whole; ++s) {
      std::uint64_t h = 0, b = 0;
      std::memcpy(&h, here + s * 8, 8);
      std::memcpy(&b, above + s * 8, 8);
      if (h != b) changes[s].mark(k);
    }
  }
  for (std::size_t s = 0; s < strips; ++s) {
    const std::size_t x0 = a.x0 + s * 8;
    const std::size_t columns = std::min<std::size_t>(8, a.x1 - x0);
    blur_lines(&before[a.y0 * w + x0], &mask.values[a.y0 * w + x0], w, n, columns, radius, q, wq, changes[s]);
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
  const WordDivider wq(2 * radius + 1);
  std::vector<std::uint8_t> before, groups;
  std::vector<std::uint8_t> line(mask.width);
  Changes row_changes;
  std::vector<Changes> column_changes;
  for (int pass = 0; pass < passes; ++pass) {
    blur_rows(mask, *area, radius, q, wq, line, groups, row_changes);
    blur_columns(mask, *area, radius, q, wq, before, column_changes);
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
