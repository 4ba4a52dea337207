// Image patterns under the only transforms the painter makes (a scale and a
// move along each axis) resampled once per fill, one axis at a time. Private
// to this folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rgba_image.h"

namespace ov::paint_detail {

// Weights are whole numbers in units of 2^-14.
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = std::int32_t{1} << kWeightBits;

// A resampling kernel: the weight of a source pixel at a distance, in
// source pixels, from the sample point.
using Kernel = double (*)(double);
using TapWeights = std::array<std::int32_t, 4>;

constexpr double cubed_above_zero(double x) { return x <= 0 ? 0 : x * x * x; }

// The cubic B-spline: smooth, never negative, so no channel overshoots.
constexpr double bspline(double x) {
  return (cubed_above_zero(x + 2) - 4 * cubed_above_zero(x + 1) + 6 * cubed_above_zero(x) -
          4 * cubed_above_zero(x - 1)) /
         6.0;
}

// Halves away from zero, as std::lround, which is not constexpr here. The
// same integer every time: a number less its whole part is exact.
constexpr std::int32_t rounded_weight(double x) {
  const auto whole = static_cast<std::int64_t>(x);
  const double rest = x - static_cast<double>(whole);
  return static_cast<std::int32_t>(rest >= 0.5 ? whole + 1 : rest <= -0.5 ? whole - 1 : whole);
}

// The weights of the four source pixels an output pixel reads along an
// axis, its sample point `frac` (0 to 1) past the second of them: each
// rounded on its own, and what the rounding leaves over given to the
// largest, so they sum exactly to one.
constexpr TapWeights tap_weights(Kernel kernel, double frac) {
  TapWeights weight{};
  std::int32_t sum = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < weight.size(); ++k) {
    weight[k] = rounded_weight(kernel(frac + 1 - static_cast<double>(k)) * kWeightOne);
    sum += weight[k];
    if (weight[k] > weight[largest]) largest = k;
  }
  weight[largest] += kWeightOne - sum;
  return weight;
}

// The pixel loops multiply a pixel by its weight two taps at a time, each
// weight in the low or high 16 bits of one lane, and size their sums for
// weights that are parts of one; a weight below 0 or above one would give
// wrong bytes, and nothing else would tell. This is the first of 4097
// evenly spaced sample points at which a kernel's weights leave that range,
// none when they never do there. A negative lobe is far wider than 1/4096
// of a pixel, so none falls between them.
constexpr std::optional<double> first_weights_out_of_range(Kernel kernel) {
  constexpr int kSteps = 4096;
  for (int i = 0; i <= kSteps; ++i) {
    const double frac = static_cast<double>(i) / kSteps;
    for (const std::int32_t w : tap_weights(kernel, frac))
      if (w < 0 || w > kWeightOne) return frac;
  }
  return std::nullopt;
}

// Where an image lands in the frame: its pixel (u, v) corner at
// (u * scale_x + move_x, v * scale_y + move_y).
struct ImagePlacement {
  double scale_x = 1, scale_y = 1, move_x = 0, move_y = 0;
};

// The frame pixels [x0, x0 + width) x [y0, y0 + height) of the placed image,
// each sampled at its centre with cubic B-spline weights over 4 x 4 source
// pixels; outside the image its nearest edge pixel continues. The weights of
// each axis are whole numbers summing exactly to one, so a flat opaque image
// stays exactly opaque. Premultiplied in, premultiplied out.
RgbaImage resample_bicubic(const RgbaImage& image, const ImagePlacement& placement, std::int64_t x0, std::int64_t y0,
                           std::uint32_t width, std::uint32_t height);

}  // namespace ov::paint_detail
