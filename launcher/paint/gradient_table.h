// The colours of a gradient as the fills sample them: the stops mixed at 256
// evenly spaced positions, and the radial gradient's colour by each pixel's
// distance from its centre. Shared by the general fills and the background
// layer's own passes, so both give the same bytes. Private to this folder.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "paint/agg_bridge.h"
#include "paint/canvas.h"
#include "paint/paint.h"

namespace ov::paint_detail {

constexpr std::size_t kLutSize = 256;

inline agg::rgba8 premultiplied(PackedColor c) {
  agg::rgba8 colour(red_of(c), green_of(c), blue_of(c), alpha_of(c));
  colour.premultiply();
  return colour;
}

// The stops sampled at kLutSize evenly spaced positions: straight colours
// mixed, then premultiplied, as the frame's bytes are.
class StopTable {
 public:
  explicit StopTable(const std::vector<GradientStop>& stops) {
    for (std::size_t i = 0; i < kLutSize; ++i) {
      table_[i] = sample(stops, static_cast<float>(i) / static_cast<float>(kLutSize - 1));
    }
  }
  // The entry a distance t (never negative) from the start falls on: one
  // comparison, so the loops that call it stay tight.
  static std::uint8_t index_at_distance(float t) {
    return static_cast<std::uint8_t>(
        std::min(t * static_cast<float>(kLutSize - 1) + 0.5F, static_cast<float>(kLutSize - 1)));
  }
  const agg::rgba8& entry(std::uint8_t index) const { return table_[index]; }
  const agg::rgba8& at_distance(float t) const { return table_[index_at_distance(t)]; }
  // The colour at t along the gradient, padded beyond both ends.
  const agg::rgba8& at(double t) const {
    if (!(t > 0)) return table_.front();
    if (t >= 1) return table_.back();
    return table_[static_cast<std::size_t>(t * (kLutSize - 1) + 0.5)];
  }

 private:
  static agg::rgba8 sample(const std::vector<GradientStop>& stops, float t) {
    if (t <= stops.front().position) return premultiplied(stops.front().colour);
    for (std::size_t k = 0; k + 1 < stops.size(); ++k) {
      const GradientStop& a = stops[k];
      const GradientStop& b = stops[k + 1];
      if (t > b.position) continue;
      const float span = b.position - a.position;
      const float f = span > 0 ? (t - a.position) / span : 1.0F;
      return premultiplied(mix(a.colour, b.colour, f));
    }
    return premultiplied(stops.back().colour);
  }
  static PackedColor mix(PackedColor a, PackedColor b, float f) {
    auto channel = [f](std::uint8_t x, std::uint8_t y) {
      const float v = static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * f;
      return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0F, 255.0F)));
    };
    return channel(red_of(a), red_of(b)) | channel(green_of(a), green_of(b)) << 8 |
           channel(blue_of(a), blue_of(b)) << 16 | channel(alpha_of(a), alpha_of(b)) << 24;
  }

  std::array<agg::rgba8, kLutSize> table_;
};

struct Point {
  double x, y;
};

inline Point to_frame(const CanvasTransform& t, double x, double y) {
  return {x * t.scale + t.offset_x, y * t.scale + t.offset_y};
}

// Each pixel's position along the line, sampled at the pixel's centre. The
// transforms only scale and move, so the line is worked out once in pixels.
class LinearSpans {
 public:
  LinearSpans(const LinearPaint& p, const CanvasTransform& t) : table_(p.stops), start_(to_frame(t, p.x0, p.y0)) {
    const Point end = to_frame(t, p.x1, p.y1);
    const double dx = end.x - start_.x, dy = end.y - start_.y, length2 = dx * dx + dy * dy;
    step_x_ = dx / length2;
    step_y_ = dy / length2;
  }
  // Most of the look's gradients run straight down: one colour per row.
  bool vertical() const { return step_x_ == 0; }
  const agg::rgba8& row_colour(int y) const { return table_.at((y + 0.5 - start_.y) * step_y_); }

  void prepare() {}
  void generate(agg::rgba8* span, int x, int y, unsigned len) const {
    const double row = (y + 0.5 - start_.y) * step_y_;
    const double first = x + 0.5 - start_.x;
    for (unsigned i = 0; i < len; ++i) span[i] = table_.at((first + i) * step_x_ + row);
  }

 private:
  StopTable table_;
  Point start_;
  double step_x_ = 0, step_y_ = 0;
};

// Each pixel's distance from the centre as a fraction of the radius; the
// uniform canvas scale keeps the circle a circle.
class RadialSpans {
 public:
  RadialSpans(const RadialPaint& p, const CanvasTransform& t)
      : table_(p.stops),
        centre_x_(static_cast<float>(p.cx * t.scale + t.offset_x)),
        centre_y_(static_cast<float>(p.cy * t.scale + t.offset_y)),
        inverse_radius_(1.0F / (p.radius * t.scale)) {}
  void prepare() {}
  void generate(agg::rgba8* span, int x, int y, unsigned len) const {
    const float dy = static_cast<float>(y) + 0.5F - centre_y_;
    const float dy2 = dy * dy;
    const float x0 = static_cast<float>(x) + 0.5F - centre_x_;
    for (unsigned i = 0; i < len; ++i) {
      const float dx = x0 + static_cast<float>(i);
      span[i] = table_.at_distance(std::sqrt(dx * dx + dy2) * inverse_radius_);
    }
  }
  // The table entries of the pixels [x, x + len) of row y, in a loop that
  // does nothing but arithmetic, so it vectorises: the entries generate
  // looks up for a span that starts at `origin`.
  void indices(int origin, int x, int y, unsigned len, std::uint8_t* out) const {
    const float dy = static_cast<float>(y) + 0.5F - centre_y_;
    const float dy2 = dy * dy;
    const float x0 = static_cast<float>(origin) + 0.5F - centre_x_;
    const int skip = x - origin;
    for (unsigned i = 0; i < len; ++i) {
      const float dx = x0 + static_cast<float>(skip + static_cast<int>(i));
      out[i] = StopTable::index_at_distance(std::sqrt(dx * dx + dy2) * inverse_radius_);
    }
  }
  const StopTable& table() const { return table_; }

 private:
  StopTable table_;
  float centre_x_, centre_y_, inverse_radius_;
};

}  // namespace ov::paint_detail
