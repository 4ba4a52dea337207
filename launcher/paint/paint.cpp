/*
 * Turns gradient coordinates and stops into Paint values, checking them before anything is built.
 * The linear and radial builders return none for input that gives no gradient, and copy accepted
 * stops, so the caller's span may go away afterwards. The vertical gradient runs through the
 * linear builder and replaces its none with a solid paint.
 */
#include "paint/paint.h"

#include <algorithm>
#include <cmath>

namespace ov {
namespace {

// What a vertical gradient that cannot be made is painted with instead.
constexpr PackedColor kOpaqueWhite = rgb(0xffffff);

std::vector<GradientStop> clamp_stops(std::span<const GradientStop> stops) {
  std::vector<GradientStop> out;
  out.reserve(stops.size());
  for (const GradientStop& s : stops) {
    // The NaN test comes first because std::clamp compares with <, which is false for NaN, and
    // would hand it back unchanged.
    const float p = std::isnan(s.position) ? 0.0F : std::clamp(s.position, 0.0F, 1.0F);
    out.push_back({p, s.colour});
  }
  return out;
}

bool all_finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

Paint solid_paint(PackedColor colour) { return SolidPaint{colour}; }

std::optional<Paint> linear_paint(float x0, float y0, float x1, float y1, std::span<const GradientStop> stops) {
  if (stops.empty() || !all_finite({x0, y0, x1, y1})) return std::nullopt;
  if (x0 == x1 && y0 == y1) return std::nullopt;
  return LinearPaint{x0, y0, x1, y1, clamp_stops(stops)};
}

std::optional<Paint> radial_paint(float cx, float cy, float radius, std::span<const GradientStop> stops) {
  // A negative radius is refused here as well as 0.
  if (stops.empty() || !all_finite({cx, cy, radius}) || !(radius > 0)) return std::nullopt;
  return RadialPaint{cx, cy, radius, clamp_stops(stops)};
}

Paint linear_gradient(std::span<const GradientStop> stops, float y0, float y1) {
  if (auto paint = linear_paint(0, y0, 0, y1, stops)) return std::move(*paint);
  return solid_paint(kOpaqueWhite);
}

}  // namespace ov
