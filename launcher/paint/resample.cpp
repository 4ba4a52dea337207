#include "paint/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ov::paint_detail {
namespace {

// The four source pixels one output pixel reads along an axis (already
// clamped to the image) and their weights.
struct Taps {
  std::array<std::uint32_t, 4> index;
  std::array<std::int32_t, 4> weight;
};

// Every frame is resampled with this kernel: checked once, at build time,
// where its weights are made.
static_assert(!first_weights_out_of_range(bspline).has_value(),
              "the paired weights need a kernel whose weights stay between 0 and one");

std::vector<Taps> taps_along(std::int64_t first, std::uint32_t count, double scale, double move, std::uint32_t size) {
  std::vector<Taps> taps(count);
  const auto last = static_cast<std::int64_t>(size) - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double centre = (static_cast<double>(first + i) + 0.5 - move) / scale - 0.5;
    const double base = std::floor(centre);
    const double frac = centre - base;
    for (int k = 0; k < 4; ++k) {
      const auto source = static_cast<std::int64_t>(base) - 1 + k;
      taps[i].index[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(source, 0, last));
    }
    taps[i].weight = tap_weights(bspline, frac);
  }
  return taps;
}

constexpr int kDownShift = kWeightBits + 8;

inline std::uint16_t across_value(std::int32_t v) {
  return static_cast<std::uint16_t>((v + (1 << (kWeightBits - 9))) >> (kWeightBits - 8));
}

inline std::uint8_t down_value(std::uint32_t v) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>((v + (1U << (kDownShift - 1))) >> kDownShift, 255));
}

#ifdef __SSE2__
// Four pixels' channels, two taps at a time: each 32-bit lane is one
// channel's sum of two products, the same integers as the plain loop below.
inline __m128i two_taps(const std::uint8_t* a, const std::uint8_t* b, std::int32_t wa, std::int32_t wb) {
  std::int32_t pa = 0, pb = 0;
  std::memcpy(&pa, a, 4);
  std::memcpy(&pb, b, 4);
  const __m128i pairs =
      _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(pa), _mm_cvtsi32_si128(pb)), _mm_setzero_si128());
  const __m128i weights = _mm_set1_epi32(
      static_cast<std::int32_t>((static_cast<std::uint32_t>(wb) << 16) | static_cast<std::uint32_t>(wa)));
  return _mm_madd_epi16(pairs, weights);
}
#endif

void filter_across(const std::uint8_t* src, const Taps& t, std::uint16_t* dst) {
  const std::uint8_t* p0 = src + t.index[0] * 4;
  const std::uint8_t* p1 = src + t.index[1] * 4;
  const std::uint8_t* p2 = src + t.index[2] * 4;
  const std::uint8_t* p3 = src + t.index[3] * 4;
#ifdef __SSE2__
  const __m128i v =
      _mm_add_epi32(two_taps(p0, p1, t.weight[0], t.weight[1]), two_taps(p2, p3, t.weight[2], t.weight[3]));
  const __m128i rounded = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (kWeightBits - 9))), kWeightBits - 8);
  // The values reach 65280, past a signed pack: moved down by 2^15 to pack,
  // and back up after.
  // They stay moved down: the down pass multiplies them as signed words.
  const __m128i bias = _mm_set1_epi32(1 << 15);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packs_epi32(_mm_sub_epi32(rounded, bias), _mm_setzero_si128()));
#else
  for (int c = 0; c < 4; ++c) {
    dst[c] = across_value(t.weight[0] * p0[c] + t.weight[1] * p1[c] + t.weight[2] * p2[c] + t.weight[3] * p3[c]);
  }
#endif
}

#ifdef __SSE2__
// An output column whose four source pixels lie side by side (all but a
// few near the image's edges): they are read as one 16-byte load, and the
// weight pairs are made once for every row.
struct RunTaps {
  __m128i w01, w23;
  std::uint32_t first;
  bool side_by_side;
};

std::vector<RunTaps> run_taps(const std::vector<Taps>& taps) {
  std::vector<RunTaps> runs(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const Taps& t = taps[i];
    auto pair = [](std::int32_t a, std::int32_t b) {
      return _mm_set1_epi32(
          static_cast<std::int32_t>((static_cast<std::uint32_t>(b) << 16) | static_cast<std::uint32_t>(a)));
    };
    runs[i] = {pair(t.weight[0], t.weight[1]), pair(t.weight[2], t.weight[3]), t.index[0],
               t.index[1] == t.index[0] + 1 && t.index[2] == t.index[0] + 2 && t.index[3] == t.index[0] + 3};
  }
  return runs;
}

// filter_across for a column whose pixels lie side by side: the same pairs
// of channels, taken from one load.
inline void filter_across_run(const std::uint8_t* src, const RunTaps& t, std::uint16_t* dst) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{t.first} * 4));
  const __m128i zero = _mm_setzero_si128();
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
  const __m128i p23 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_srli_si128(v, 8), _mm_srli_si128(v, 12)), zero);
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(p01, t.w01), _mm_madd_epi16(p23, t.w23));
  const __m128i rounded = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 9))), kWeightBits - 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst),
                   _mm_packs_epi32(_mm_sub_epi32(rounded, _mm_set1_epi32(1 << 15)), zero));
}
#endif

// Under SSE2 the across pass stores each value less 2^15, so it fits a
// signed word; this gives it back.
inline std::uint16_t held_value(std::uint16_t v) {
#ifdef __SSE2__
  return static_cast<std::uint16_t>(v ^ 0x8000U);
#else
  return v;
#endif
}

// One output row from the four filtered rows it reads.
void filter_down(const std::uint16_t* const rows[4], const Taps& t, std::size_t n, std::uint8_t* dst) {
  std::size_t i = 0;
#ifdef __SSE2__
  // Two rows' values interleaved meet two weights in one multiply-add. Each
  // value is 2^15 low and the weights sum to 2^14, so the sums are 2^29 low:
  // added back with the rounding, the same integers as the plain loop.
  const __m128i w01 = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(t.weight[1]) << 16) |
                                                               static_cast<std::uint32_t>(t.weight[0])));
  const __m128i w23 = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(t.weight[3]) << 16) |
                                                               static_cast<std::uint32_t>(t.weight[2])));
  const __m128i half = _mm_set1_epi32((1 << (kDownShift - 1)) + (1 << 29));
  const std::uint16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3 + i));
    const __m128i low = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01), _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w23)),
        half);
    const __m128i high = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01), _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w23)),
        half);
    // Every sum is below 2^31, so the signed packs saturate only above 255.
    const __m128i words = _mm_packs_epi32(_mm_srli_epi32(low, kDownShift), _mm_srli_epi32(high, kDownShift));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(words, words));
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(t.weight[0]) * held_value(rows[0][i]) +
                            static_cast<std::uint32_t>(t.weight[1]) * held_value(rows[1][i]) +
                            static_cast<std::uint32_t>(t.weight[2]) * held_value(rows[2][i]) +
                            static_cast<std::uint32_t>(t.weight[3]) * held_value(rows[3][i]);
    dst[i] = down_value(v);
  }
}

}  // namespace

RgbaImage resample_bicubic(const RgbaImage& image, const ImagePlacement& placement, std::int64_t x0, std::int64_t y0,
                           std::uint32_t width, std::uint32_t height) {
  RgbaImage out(width, height);
  if (image.empty() || width == 0 || height == 0) return out;
  const std::vector<Taps> across = taps_along(x0, width, placement.scale_x, placement.move_x, image.width);
  const std::vector<Taps> down = taps_along(y0, height, placement.scale_y, placement.move_y, image.height);

  // Source rows filtered across, kept while output rows still read them: an
  // output row reads four rows, and the next one mostly the same or the
  // following ones, so four slots hold every row once in order. The across
  // pass keeps 8 bits below the unit, so its values fit 16 bits (255 * 256)
  // and the down pass fits 32 (255 * 256 * 16384 < 2^31).
  const std::size_t stride = std::size_t{width} * 4;
  constexpr std::uint32_t kNoRow = ~std::uint32_t{0};
  std::vector<std::uint16_t> filtered(4 * stride + 8);
  std::array<std::uint32_t, 4> held{kNoRow, kNoRow, kNoRow, kNoRow};
#ifdef __SSE2__
  const std::vector<RunTaps> runs = run_taps(across);
  auto filter_row = [&](std::uint32_t r, std::uint16_t* dst) {
    const std::uint8_t* src = image.row(r).data();
    for (std::uint32_t x = 0; x < width; ++x) {
      if (runs[x].side_by_side) {
        filter_across_run(src, runs[x], dst + std::size_t{x} * 4);
      } else {
        filter_across(src, across[x], dst + std::size_t{x} * 4);
      }
    }
  };
#else
  auto filter_row = [&](std::uint32_t r, std::uint16_t* dst) {
    const std::uint8_t* src = image.row(r).data();
    for (std::uint32_t x = 0; x < width; ++x) filter_across(src, across[x], dst + std::size_t{x} * 4);
  };
#endif
  // The slot holding source row r, filling one that the output row `wanted`
  // does not read when r is not held.
  auto row_of = [&](std::uint32_t r, const Taps& wanted) -> const std::uint16_t* {
    for (std::size_t k = 0; k < held.size(); ++k) {
      if (held[k] == r) return &filtered[k * stride];
    }
    std::size_t free = 0;
    while (std::find(wanted.index.begin(), wanted.index.end(), held[free]) != wanted.index.end()) ++free;
    held[free] = r;
    filter_row(r, &filtered[free * stride]);
    return &filtered[free * stride];
  };

  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    const std::uint16_t* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = row_of(t.index[k], t);
    filter_down(rows, t, stride, out.row(y).data());
  }
  return out;
}

}  // namespace ov::paint_detail
