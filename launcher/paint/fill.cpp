/*
 * Turns a shape into anti-aliased pixels: the path is copied into the rasteriser's storage,
 * flattened, stroked if asked, transformed and rasterised into scratch memory kept per thread, and
 * its scanlines are then blended onto the frame by a route picked for the paint. Solid colours and
 * vertical gradients go as whole runs, other gradients and images as a colour per pixel. Coverage
 * stops halfway and stores the scanlines, so a colour can be laid later without rasterising again.
 * Callers on one thread share the scratch memory, so each must finish with it before the next
 * rasterises.
 */
#include "paint/fill.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "paint/agg_bridge.h"
#include "paint/gradient_table.h"
#include "paint/resample.h"

namespace ov {
namespace paint_detail {

// The result is overwritten by the next call on the same thread, so it must be consumed before
// then.
agg::path_storage& to_agg(const ShapePath& path) {
  // Kept between fills like the rest of the scratch memory.
  thread_local agg::path_storage out;
  out.remove_all();
  for (const PathCommand& c : path.commands()) {
    // The end point is in x2, y2 for every verb that has one; a quad's control point is in x1, y1,
    // and only a cubic reads x0, y0.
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

Scratch& rasterised(const Outline& outline, const CanvasTransform& transform, std::uint32_t width,
                    std::uint32_t height) {
  thread_local Scratch s;
  s.ras.filling_rule(agg::fill_non_zero);
  // Has to come before add_path, or the reset would throw the new outline away.
  s.ras.clip_box(0, 0, width, height);  // and empties the rasteriser
  agg::path_storage& storage = to_agg(outline.path);
  agg::conv_curve<agg::path_storage> curves(storage);
  // Curves are flattened in path units, before the transform, so they must be told how much they
  // will be enlarged or their segments would show.
  curves.approximation_scale(transform.scale);
  agg::trans_affine mtx = to_agg(transform);
  // The stroke is built before the transform, which therefore scales its width too: width 3 at
  // scale 2 covers 6 pixels, 3 on each side of the line.
  if (outline.stroke_width) {
    agg::conv_stroke<agg::conv_curve<agg::path_storage>> stroke(curves);
    stroke.width(*outline.stroke_width);
    stroke.line_cap(agg::round_cap);
    stroke.line_join(agg::round_join);
    stroke.approximation_scale(transform.scale);
    agg::conv_transform<decltype(stroke)> placed(stroke, mtx);
    s.ras.add_path(placed);
  } else {
    agg::conv_transform<agg::conv_curve<agg::path_storage>> placed(curves, mtx);
    s.ras.add_path(placed);
  }
  return s;
}

}  // namespace paint_detail

namespace {

using namespace paint_detail;
using PixFmt = agg::pixfmt_rgba32_pre;
using RendererBase = agg::renderer_base<PixFmt>;

// The renderer over a frame's premultiplied bytes, for one fill or one lay.
class FrameRenderer {
 public:
  explicit FrameRenderer(RgbaView frame) : buffer_(buffer_of(frame)), pixels_(buffer_), base_(pixels_) {}
  FrameRenderer(const FrameRenderer&) = delete;
  FrameRenderer& operator=(const FrameRenderer&) = delete;
  RendererBase& base() { return base_; }

 private:
  // Each member refers to the one above it, so this order of declaration matters, and a copy would
  // still point into the object it came from.
  agg::rendering_buffer buffer_;
  PixFmt pixels_;
  RendererBase base_;
};

// A fill whose colour changes only from row to row: covered runs are blended
// as solid runs, as for a plain colour.
template <typename RowColour>
void render_rows(Scratch& s, RendererBase& base, const RowColour& colour_of_row) {
  agg::rasterizer_scanline_aa<>& ras = s.ras;
  // Closes the outline and sorts its cells, so the bounds are read only afterwards; false means
  // that no pixel is touched.
  if (!ras.rewind_scanlines()) return;
  agg::scanline_p8& sl = s.packed;
  sl.reset(ras.min_x(), ras.max_x());
  while (ras.sweep_scanline(sl)) {
    const int y = sl.y();
    const agg::rgba8& colour = colour_of_row(y);
    unsigned spans = sl.num_spans();
    for (auto span = sl.begin(); spans > 0; --spans, ++span) {
      // A positive length brings one cover per pixel. A negative one stands for that many pixels
      // sharing a single cover, and blend_hline wants the last pixel, not a length: x = 10 with
      // len = -5 ends at 10 + 5 - 1 = 14.
      if (span->len > 0) {
        base.blend_solid_hspan(span->x, y, span->len, colour, span->covers);
      } else {
        base.blend_hline(span->x, y, span->x - span->len - 1, colour, *span->covers);
      }
    }
  }
}

// Pixels of an image already resampled for the shape's pixel bounds.
class ImageSpans {
 public:
  ImageSpans(RgbaImage pixels, std::int64_t x0, std::int64_t y0) : pixels_(std::move(pixels)), x0_(x0), y0_(y0) {}
  // The span renderer calls this before its sweep; the pixels are ready by then.
  void prepare() {}
  void generate(agg::rgba8* span, int x, int y, unsigned len) const {
    // Frame coordinates become offsets into the resampled area, so x and y must lie inside it.
    // With x0 = 100, y0 = 50 and a width of 20, pixel (103, 52) starts at byte (2 * 20 + 3) * 4 =
    // 172.
    const std::uint8_t* p = &pixels_.pixels[((y - y0_) * static_cast<std::int64_t>(pixels_.width) + (x - x0_)) * 4];
    for (unsigned i = 0; i < len; ++i, p += 4) span[i] = agg::rgba8(p[0], p[1], p[2], p[3]);
  }

 private:
  RgbaImage pixels_;
  std::int64_t x0_, y0_;
};

// The last small picture resampled on this thread (the mascot, drawn the
// same way in every frame), kept with a copy of its source so that a hit is
// exact: the same bytes, placement and pixel area give the same pixels.
struct ResampleMemo {
  RgbaImage source;
  ImagePlacement placement;
  std::int64_t x0 = 0, y0 = 0;
  RgbaImage result;
};

RgbaImage resampled(const RgbaImage& image, const ImagePlacement& placement, std::int64_t x0, std::int64_t y0,
                    std::uint32_t w, std::uint32_t h) {
  // Counted in source bytes: at four a pixel this is 131072 pixels, such as 512 x 256. A larger
  // image bypasses the memo and leaves its entry in place.
  constexpr std::size_t kLargestKept = 512 * 1024;
  if (image.pixels.size() > kLargestKept) return resample_bicubic(image, placement, x0, y0, w, h);
  thread_local ResampleMemo memo;
  // The source bytes are compared last, so a changed placement or area is noticed without reading
  // the whole image.
  const bool hit = memo.x0 == x0 && memo.y0 == y0 && memo.result.width == w && memo.result.height == h &&
                   memo.placement.scale_x == placement.scale_x && memo.placement.scale_y == placement.scale_y &&
                   memo.placement.move_x == placement.move_x && memo.placement.move_y == placement.move_y &&
                   memo.source == image;
  if (!hit) {
    // The resampling finishes before the assignment starts, so if it throws, the old entry is
    // still whole.
    memo = ResampleMemo{image, placement, x0, y0, resample_bicubic(image, placement, x0, y0, w, h)};
  }
  // Returned as a copy, because the caller takes ownership of its pixels while the memo keeps its
  // own.
  return memo.result;
}

template <typename SpanGenerator>
void render_spans(agg::rasterizer_scanline_aa<>& ras, RendererBase& base, SpanGenerator& generator, Scratch& s) {
  agg::render_scanlines_aa(ras, s.unpacked, base, s.spans, generator);
}

void render_image(Scratch& s, RendererBase& base, const ImagePaint& p, const CanvasTransform& t) {
  agg::rasterizer_scanline_aa<>& ras = s.ras;
  if (p.image == nullptr || p.image->empty() || !ras.rewind_scanlines()) return;
  const std::int64_t x0 = ras.min_x(), y0 = ras.min_y();
  // The rasteriser's bounds include their last pixel, hence the + 1: columns 10 to 14 are 5 wide.
  const auto w = static_cast<std::uint32_t>(ras.max_x() - x0 + 1), h = static_cast<std::uint32_t>(ras.max_y() - y0 + 1);
  // Combines the paint's own placement with the canvas transform: a scale of 0.5 under a canvas
  // scale of 2 becomes 1, and x = 30 with an offset of 10 lands on 70.
  const ImagePlacement placement{static_cast<double>(p.scale_x) * t.scale, static_cast<double>(p.scale_y) * t.scale,
                                 static_cast<double>(p.x) * t.scale + t.offset_x,
                                 static_cast<double>(p.y) * t.scale + t.offset_y};
  ImageSpans spans(resampled(*p.image, placement, x0, y0, w, h), x0, y0);
  render_spans(ras, base, spans, s);
}

// A fill or a stroke of the frame in any paint: the one path from a shape to
// the frame's pixels.
void paint_outline(RgbaView frame, const Outline& outline, const Paint& paint, const CanvasTransform& transform) {
  if (frame.empty() || outline.path.empty()) return;
  Scratch& s = rasterised(outline, transform, frame.width, frame.height);
  FrameRenderer renderer(frame);
  RendererBase& base = renderer.base();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SolidPaint>) {
          // Packed scanlines hand whole covered runs over at once.
          agg::render_scanlines_aa_solid(s.ras, s.packed, base, premultiplied(p.colour));
        } else if constexpr (std::is_same_v<T, LinearPaint>) {
          LinearSpans spans(p, transform);
          // A gradient whose ends coincide has 0 / 0 as its step, which is not 0, so it takes the
          // span route, where every pixel gets the table's first entry.
          if (spans.vertical()) {
            render_rows(s, base, [&spans](int y) -> const agg::rgba8& { return spans.row_colour(y); });
          } else {
            render_spans(s.ras, base, spans, s);
          }
        } else if constexpr (std::is_same_v<T, RadialPaint>) {
          RadialSpans spans(p, transform);
          render_spans(s.ras, base, spans, s);
        } else {
          // Whatever is not matched above is handled as an image, so a new kind of paint needs its
          // own branch.
          render_image(s, base, p, transform);
        }
      },
      paint);
}

}  // namespace

void fill_path(RgbaView frame, const ShapePath& path, const Paint& paint, const CanvasTransform& transform) {
  paint_outline(frame, Outline::filled(path), paint, transform);
}

void stroke_path(RgbaView frame, const CanvasTransform& transform, const ShapePath& path, PackedColor colour,
                 float width) {
  paint_outline(frame, Outline::stroked(path, width), solid_paint(colour), transform);
}

// The rasterised scanlines, stored as the packed scanline hands them over, so
// laying them again gives the renderer the very same runs.
struct Coverage::Impl {
  agg::scanline_storage_aa8 storage;
  std::uint32_t width = 0, height = 0;

  void record(const Outline& outline, const CanvasTransform& transform, std::uint32_t frame_width,
              std::uint32_t frame_height) {
    width = frame_width;
    height = frame_height;
    // The size is already noted, so laying such a coverage passes the size check and blends
    // nothing from the empty storage.
    if (width == 0 || height == 0 || outline.path.empty()) return;
    Scratch& s = rasterised(outline, transform, width, height);
    if (s.ras.rewind_scanlines()) agg::render_scanlines(s.ras, s.packed, storage);
  }
};

Coverage::Coverage() : impl_(std::make_unique<Impl>()) {}
Coverage::Coverage(Coverage&&) noexcept = default;
// A coverage that was moved from holds no Impl: it may be assigned to or destroyed, but not laid.
Coverage& Coverage::operator=(Coverage&&) noexcept = default;
Coverage::~Coverage() = default;

Coverage Coverage::of_fill(const ShapePath& path, const CanvasTransform& transform, std::uint32_t width,
                           std::uint32_t height) {
  Coverage c;
  c.impl_->record(Outline::filled(path), transform, width, height);
  return c;
}

Coverage Coverage::of_stroke(const ShapePath& path, const CanvasTransform& transform, float stroke_width,
                             std::uint32_t width, std::uint32_t height) {
  Coverage c;
  c.impl_->record(Outline::stroked(path, stroke_width), transform, width, height);
  return c;
}

void Coverage::lay(RgbaView frame, PackedColor colour) const {
  // The scanlines were clipped to the recorded size, so a frame of another size is left untouched.
  if (frame.width != impl_->width || frame.height != impl_->height || frame.empty()) return;
  FrameRenderer renderer(frame);
  agg::scanline_p8 sl;
  // Although lay is const, reading the storage moves its cursor, so two threads must not lay the
  // same Coverage at once.
  agg::render_scanlines_aa_solid(impl_->storage, sl, renderer.base(), premultiplied(colour));
}

}  // namespace ov
