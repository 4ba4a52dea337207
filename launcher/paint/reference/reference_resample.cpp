#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "paint/reference/reference_background.h"

namespace ov::reference {

using paint_detail::ImagePlacement;
namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;

// The four source pixels one output pixel reads along an axis (already
// clamped to the image) and their weights.
struct Taps {
  std::array<std::uint32_t, 4> index;
  std::array<std::int32_t, 4> weight;
};

double pow3(double x) { return x <= 0 ? 0 : x * x * x; }

// The cubic B-spline: smooth, never negative, so no channel overshoots.
double bspline(double x) { return (pow3(x + 2) - 4 * pow3(x + 1) + 6 * pow3(x) - 4 * pow3(x - 1)) / 6.0; }

std::vector<Taps> taps_along(std::int64_t first, std::uint32_t count, double scale, double move, std::uint32_t size) {
  std::vector<Taps> taps(count);
  const auto last = static_cast<std::int64_t>(size) - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double centre = (static_cast<double>(first + i) + 0.5 - move) / scale - 0.5;
    const double base = std::floor(centre);
    const double frac = centre - base;
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (int k = 0; k < 4; ++k) {
      const auto source = static_cast<std::int64_t>(base) - 1 + k;
      taps[i].index[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(source, 0, last));
      taps[i].weight[k] = static_cast<std::int32_t>(std::lround(bspline(frac + 1 - k) * kOne));
      sum += taps[i].weight[k];
      if (taps[i].weight[k] > taps[i].weight[largest]) largest = k;
    }
    taps[i].weight[largest] += kOne - sum;
  }
  return taps;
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
  // following ones, so four slots hold every row once in order (the across
  // pass keeps 8 bits below the unit, so the down pass fits in 32 bits:
  // 255 * 256 * 16384 < 2^31).
  const std::size_t stride = std::size_t{width} * 4;
  constexpr std::uint32_t kNoRow = ~std::uint32_t{0};
  std::vector<std::int32_t> filtered(4 * stride);
  std::array<std::uint32_t, 4> held{kNoRow, kNoRow, kNoRow, kNoRow};
  auto filter_row = [&](std::uint32_t r, std::int32_t* dst) {
    const std::uint8_t* src = image.row(r).data();
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      const std::uint8_t* p0 = src + t.index[0] * 4;
      const std::uint8_t* p1 = src + t.index[1] * 4;
      const std::uint8_t* p2 = src + t.index[2] * 4;
      const std::uint8_t* p3 = src + t.index[3] * 4;
      const std::int32_t w0 = t.weight[0], w1 = t.weight[1], w2 = t.weight[2], w3 = t.weight[3];
      std::int32_t* d = dst + x * 4;
      for (int c = 0; c < 4; ++c) {
        const std::int32_t v = w0 * p0[c] + w1 * p1[c] + w2 * p2[c] + w3 * p3[c];
        d[c] = (v + (1 << (kWeightBits - 9))) >> (kWeightBits - 8);
      }
    }
  };
  // The slot holding source row r, filling one that the output row `wanted`
  // does not read when r is not held.
  auto row_of = [&](std::uint32_t r, const Taps& wanted) -> const std::int32_t* {
    for (std::size_t k = 0; k < held.size(); ++k) {
      if (held[k] == r) return &filtered[k * stride];
    }
    std::size_t free = 0;
    while (std::find(wanted.index.begin(), wanted.index.end(), held[free]) != wanted.index.end()) ++free;
    held[free] = r;
    filter_row(r, &filtered[free * stride]);
    return &filtered[free * stride];
  };

  constexpr int kDownShift = kWeightBits + 8;
  constexpr std::int32_t kHalf = 1 << (kDownShift - 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    const std::int32_t* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = row_of(t.index[k], t);
    std::uint8_t* dst = out.row(y).data();
    for (std::size_t i = 0; i < stride; ++i) {
      const std::int32_t v =
          t.weight[0] * rows[0][i] + t.weight[1] * rows[1][i] + t.weight[2] * rows[2][i] + t.weight[3] * rows[3][i];
      dst[i] = static_cast<std::uint8_t>(std::min((v + kHalf) >> kDownShift, 255));
    }
  }
  return out;
}

}  // namespace ov::reference
