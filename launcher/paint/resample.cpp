#include "paint/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ov::paint_detail {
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

  // Each source row that some output row reads, filtered across once.
  std::uint32_t row_min = image.height, row_max = 0;
  for (const Taps& t : down) {
    row_min = std::min(row_min, t.index[0]);
    row_max = std::max(row_max, t.index[3]);
  }
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::int32_t> across_rows((row_max - row_min + 1) * stride);
  for (std::uint32_t r = row_min; r <= row_max; ++r) {
    const std::uint8_t* src = image.row(r).data();
    std::int32_t* dst = &across_rows[(r - row_min) * stride];
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      const std::uint8_t* p0 = src + t.index[0] * 4;
      const std::uint8_t* p1 = src + t.index[1] * 4;
      const std::uint8_t* p2 = src + t.index[2] * 4;
      const std::uint8_t* p3 = src + t.index[3] * 4;
      const std::int32_t w0 = t.weight[0], w1 = t.weight[1], w2 = t.weight[2], w3 = t.weight[3];
      std::int32_t* d = dst + x * 4;
      d[0] = w0 * p0[0] + w1 * p1[0] + w2 * p2[0] + w3 * p3[0];
      d[1] = w0 * p0[1] + w1 * p1[1] + w2 * p2[1] + w3 * p3[1];
      d[2] = w0 * p0[2] + w1 * p1[2] + w2 * p2[2] + w3 * p3[2];
      d[3] = w0 * p0[3] + w1 * p1[3] + w2 * p2[3] + w3 * p3[3];
    }
  }

  // The across pass keeps 8 bits below the unit, so the down pass fits in
  // 32 bits: 255 * 256 * 16384 < 2^31.
  for (std::int32_t& v : across_rows) v = (v + (1 << (kWeightBits - 9))) >> (kWeightBits - 8);
  constexpr int kDownShift = kWeightBits + 8;
  constexpr std::int32_t kHalf = 1 << (kDownShift - 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    const std::int32_t* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = &across_rows[(t.index[k] - row_min) * stride];
    std::uint8_t* dst = out.row(y).data();
    for (std::size_t i = 0; i < stride; ++i) {
      const std::int32_t v =
          t.weight[0] * rows[0][i] + t.weight[1] * rows[1][i] + t.weight[2] * rows[2][i] + t.weight[3] * rows[3][i];
      dst[i] = static_cast<std::uint8_t>(std::min((v + kHalf) >> kDownShift, 255));
    }
  }
  return out;
}

}  // namespace ov::paint_detail
