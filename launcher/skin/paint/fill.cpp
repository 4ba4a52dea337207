/*
 * Turns vector paths into anti-aliased pixels with AGG. A path is copied into AGG's storage, its
 * curves are flattened, and the transformed outline goes to a rasteriser clipped to the frame,
 * whose scanlines are blended in as premultiplied colour. fill_path chooses the colour source from
 * the paint's variant, while stroke_path is limited to one solid colour. Gradients and images work
 * backwards: a matrix from paint space to the frame is built and then inverted, so that each
 * covered pixel finds its place in the colour table or the picture.
 */
#include "skin/paint/fill.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "skin/paint/agg_bridge.h"

namespace ov {
namespace paint_detail {

// The end point is in (x2, y2) for every verb that has one; control points fill the slots before
// it, so a quadratic uses x1 and a cubic uses x0 and x1.
agg::path_storage to_agg(const ShapePath& path) {
  agg::path_storage out;
  for (const PathCommand& c : path.commands()) {
    switch (c.verb) {
      case PathVerb::MoveTo:
        out.move_to(c.x2, c.y2);
        break;
      case PathVerb::LineTo:
        out.line_to(c.x2, c.y2);
        break;
      case PathVerb::QuadTo:
        out.curve3(c.x1, c.y1, c.x2, c.y2);
        break;
      case PathVerb::CubicTo:
        out.curve4(c.x0, c.y0, c.x1, c.y1, c.x2, c.y2);
        break;
      case PathVerb::Close:
        out.close_polygon();
        break;
    }
  }
  return out;
}

// Curves are flattened in path units before the transform, so approximation_scale must carry the
// coming enlargement or large shapes would show corners. The rasteriser is not reset here, which
// lets several paths added before rendering form one shape. The converters refer to each other
// without copying, so the locals must live until add_path has read them.
void add_filled(agg::rasterizer_scanline_aa<>& ras, const ShapePath& path, const CanvasTransform& transform) {
  agg::path_storage storage = to_agg(path);
  agg::conv_curve<agg::path_storage> curves(storage);
  curves.approximation_scale(transform.scale);
  agg::trans_affine mtx = to_agg(transform);
  agg::conv_transform<agg::conv_curve<agg::path_storage>> placed(curves, mtx);
  ras.add_path(placed);
}

}  // namespace paint_detail

namespace {

using namespace paint_detail;
using PixFmt = agg::pixfmt_rgba32_pre;
using RendererBase = agg::renderer_base<PixFmt>;
using Interpolator = agg::span_interpolator_linear<>;

// Gradients are laid out along an axis of this many units whatever their real
// length, so short gradients keep the rasteriser's sub-unit resolution and
// long ones stay far from integer overflow.
constexpr double kAxis = 4096.0;
constexpr std::size_t kLutSize = 1024;

agg::rgba8 premultiplied(PackedColor c) {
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
  static unsigned size() { return kLutSize; }
  const agg::rgba8& operator[](unsigned i) const { return table_[i]; }

 private:
  // Needs at least one stop, sorted by position. With stops at 0.25 and 0.75, t = 0.5 gives f =
  // 0.5; outside them the end colours hold. Two stops at one position make a hard edge: t on it
  // takes the earlier colour, and beyond it the zero-width pair is skipped.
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
  // Rounds to nearest, so 0 and 255 at f = 0.5 give 128. Red is packed into the lowest byte and
  // alpha into the highest.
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

template <typename SpanGenerator>
void render_spans(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, SpanGenerator& generator) {
  agg::scanline_u8 sl;
  agg::span_allocator<agg::rgba8> alloc;
  agg::render_scanlines_aa(ras, sl, base, alloc, generator);
}

// The matrix is taken by value because it is inverted in place, to lead from frame pixels back to
// gradient units. The range 0 to kAxis is spread over the table: distance 2048 reads entry 512,
// and distances outside the range read the end entries.
template <typename GradientFunction>
void render_gradient(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, agg::trans_affine gradient_to_frame,
                     const std::vector<GradientStop>& stops) {
  gradient_to_frame.invert();
  Interpolator interpolator(gradient_to_frame);
  GradientFunction function;
  StopTable table(stops);
  agg::span_gradient<agg::rgba8, Interpolator, GradientFunction, StopTable> generator(interpolator, function, table,
                                                                                      0.0, kAxis);
  render_spans(ras, base, generator);
}

// AGG's *= appends a step, so they apply in the order written. For an axis from (10, 0) to (10,
// 100), the point 4096 shrinks to 100, turns to (0, 100) and moves to (10, 100) before the path's
// own transform is applied.
void render_linear(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, const LinearPaint& p,
                   const agg::trans_affine& to_frame) {
  const double dx = p.x1 - p.x0, dy = p.y1 - p.y0;
  agg::trans_affine m = agg::trans_affine_scaling(std::sqrt(dx * dx + dy * dy) / kAxis);
  m *= agg::trans_affine_rotation(std::atan2(dy, dx));
  m *= agg::trans_affine_translation(p.x0, p.y0);
  m *= to_frame;
  render_gradient<agg::gradient_x>(ras, base, m, p.stops);
}

// Distance kAxis lands on the circle of p.radius around the centre, so pixels beyond it keep the
// last stop's colour.
void render_radial(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, const RadialPaint& p,
                   const agg::trans_affine& to_frame) {
  agg::trans_affine m = agg::trans_affine_scaling(p.radius / kAxis);
  m *= agg::trans_affine_translation(p.cx, p.cy);
  m *= to_frame;
  render_gradient<agg::gradient_radial_d>(ras, base, m, p.stops);
}

// The filter's weights are computed once; the span generator only reads them
// (its API takes them by non-const reference).
agg::image_filter_lut& bicubic() {
  static agg::image_filter_lut filter(agg::image_filter_bicubic(), true);
  return filter;
}

void render_image(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, const ImagePaint& p,
                  const agg::trans_affine& to_frame) {
  if (p.image == nullptr || p.image->empty()) return;
  agg::rendering_buffer source_buffer = buffer_of(*p.image);
  PixFmt source(source_buffer);
  using Accessor = agg::image_accessor_clone<PixFmt>;
  // Repeats the border pixels outwards, so the filter has pixels to read at the edges and wherever
  // the path reaches past the picture.
  Accessor accessor(source);
  agg::trans_affine m = agg::trans_affine_scaling(p.scale_x, p.scale_y);
  m *= agg::trans_affine_translation(p.x, p.y);
  m *= to_frame;
  m.invert();
  Interpolator interpolator(m);
  agg::span_image_filter_rgba<Accessor, Interpolator> generator(accessor, interpolator, bicubic());
  render_spans(ras, base, generator);
}

}  // namespace

void fill_path(RgbaImage& frame, const ShapePath& path, const Paint& paint, const CanvasTransform& transform) {
  if (frame.empty() || path.empty()) return;
  agg::rendering_buffer buffer = buffer_of(frame);
  PixFmt pixels(buffer);
  RendererBase base(pixels);
  agg::rasterizer_scanline_aa<> ras;
  ras.clip_box(0, 0, frame.width, frame.height);
  // The path must be in the rasteriser before a render call sweeps it. The same transform serves
  // the outline and the paint, which keeps a gradient or picture fixed to its shape.
  add_filled(ras, path, transform);
  const agg::trans_affine to_frame = to_agg(transform);
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SolidPaint>) {
          agg::scanline_u8 sl;
          agg::render_scanlines_aa_solid(ras, sl, base, premultiplied(p.colour));
        } else if constexpr (std::is_same_v<T, LinearPaint>) {
          render_linear(ras, base, p, to_frame);
        } else if constexpr (std::is_same_v<T, RadialPaint>) {
          render_radial(ras, base, p, to_frame);
        } else {
          // Whatever is left is taken to be ImagePaint, so a new kind of paint needs its own
          // branch above this one.
          render_image(ras, base, p, to_frame);
        }
      },
      paint);
}

void stroke_path(RgbaImage& frame, const CanvasTransform& transform, const ShapePath& path, PackedColor colour,
                 float width) {
  if (frame.empty() || path.empty()) return;
  agg::rendering_buffer buffer = buffer_of(frame);
  PixFmt pixels(buffer);
  RendererBase base(pixels);
  agg::rasterizer_scanline_aa<> ras;
  ras.clip_box(0, 0, frame.width, frame.height);

  agg::path_storage storage = to_agg(path);
  agg::conv_curve<agg::path_storage> curves(storage);
  curves.approximation_scale(transform.scale);
  // The stroke is built in path units and transformed afterwards, so its width scales too: width 2
  // at scale 1.5 covers 3 pixels. It has its own approximation scale for the arcs of the round
  // caps and joins.
  agg::conv_stroke<agg::conv_curve<agg::path_storage>> stroke(curves);
  stroke.width(width);
  stroke.line_cap(agg::round_cap);
  stroke.line_join(agg::round_join);
  stroke.approximation_scale(transform.scale);
  agg::trans_affine mtx = to_agg(transform);
  agg::conv_transform<decltype(stroke)> placed(stroke, mtx);
  ras.add_path(placed);
  agg::scanline_u8 sl;
  agg::render_scanlines_aa_solid(ras, sl, base, premultiplied(colour));
}

}  // namespace ov
