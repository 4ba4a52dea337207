// The shaders a fill can use: a solid colour, linear and radial gradients
// padded beyond their ends, and an image pattern. Every paint is anti-aliased
// and blended source-over; that is not a setting.
//
// Gradient and pattern coordinates are in the units of the transform the fill
// is made through, so a gradient laid out for a shape moves and scales with it.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/rgba_image.h"
#include "paint/color.h"

namespace ov {

// A stop as the look's tables write it. The rasteriser gets the position
// clamped to 0..1 (not a number counts as 0).
struct GradientStop {
  float position = 0;
  PackedColor colour = 0;

  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

struct SolidPaint {
  PackedColor colour = 0;
};

// Colour by the position along the line from (x0, y0) to (x1, y1).
struct LinearPaint {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<GradientStop> stops;  // clamped positions, in the given order
};

// Colour by the distance from the centre, the last stop at the radius.
struct RadialPaint {
  float cx = 0, cy = 0, radius = 0;
  std::vector<GradientStop> stops;
};

// The image scaled by (scale_x, scale_y) with its top-left corner at
// (x, y), sampled bicubically; outside the image the nearest edge pixel
// continues. The image must outlive the paint.
struct ImagePaint {
  const RgbaImage* image = nullptr;
  float x = 0, y = 0, scale_x = 1, scale_y = 1;
};

using Paint = std::variant<SolidPaint, LinearPaint, RadialPaint, ImagePaint>;

Paint solid_paint(PackedColor colour);

// None when the rasteriser cannot make the gradient: no stops, a coordinate
// that is not finite, or the two points (or a radius of 0) giving no length.
std::optional<Paint> linear_paint(float x0, float y0, float x1, float y1, std::span<const GradientStop> stops);
std::optional<Paint> radial_paint(float cx, float cy, float radius, std::span<const GradientStop> stops);

// A vertical gradient from y0 to y1 (above y0 the first colour, below y1 the
// last). Opaque white when the gradient cannot be made, so a shape never
// vanishes because of its shading.
Paint linear_gradient(std::span<const GradientStop> stops, float y0, float y1);

}  // namespace ov
