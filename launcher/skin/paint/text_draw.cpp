/*
 * Draws text from font outlines in two ways. draw_text walks the string and, for each glyph,
 * builds a small coverage mask at the pen's position and blends it into the frame within the clip;
 * draw_text_centred measures first and then calls it. draw_outlined_text instead gathers the whole
 * string into one path, which it strokes twice and then fills. Both routes turn glyph contours
 * into path commands through append_outline, with a callback that scales the points and flips the
 * y axis.
 */
#include "skin/paint/text_draw.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "skin/paint/fill.h"
#include "skin/paint/mask.h"
#include "text/text_layout.h"

namespace ov {
namespace {

struct Point {
  float x, y;
};

OutlinePoint start_of(const OutlineSegment& segment) {
  return std::visit([](const auto& s) { return s.p0; }, segment);
}

// Appends a glyph's contours to the path with every point taken through
// `place`. A segment that does not start where the previous one ended begins
// a new contour; the glyph's last contour is closed after its last segment.
template <typename Place>
void append_outline(ShapePath& path, const GlyphOutline& outline, Place place) {
  bool open = false;
  OutlinePoint last{};
  for (const OutlineSegment& segment : outline.segments) {
    const OutlinePoint start = start_of(segment);
    // Points are compared in font units, before `place`, so rounding in the placement cannot split
    // a contour.
    if (open && !(start == last)) path.close();
    if (!open || !(start == last)) {
      const Point p = place(start);
      path.move_to(p.x, p.y);
      open = true;
    }
    if (const auto* line = std::get_if<LineSegment>(&segment)) {
      const Point p1 = place(line->p1);
      path.line_to(p1.x, p1.y);
      last = line->p1;
    } else if (const auto* quad = std::get_if<QuadSegment>(&segment)) {
      const Point p1 = place(quad->p1), p2 = place(quad->p2);
      path.quad_to(p1.x, p1.y, p2.x, p2.y);
      last = quad->p2;
    } else {
      const auto& cubic = std::get<CubicSegment>(segment);
      const Point p1 = place(cubic.p1), p2 = place(cubic.p2), p3 = place(cubic.p3);
      path.cubic_to(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y);
      last = cubic.p3;
    }
  }
  if (open) path.close();
}

// Half-open pixel ranges that may be written.
struct Writable {
  std::int64_t x0, y0, x1, y1;
};

// The edges are rounded outwards, so a pixel that the clip touches in part may be written: a left
// edge at 15.3 gives 15 and a right edge at 30.3 gives 31. A clip that misses the frame gives an
// empty range, which draw_text tests for.
Writable writable_pixels(const RgbaImage& frame, const CanvasTransform& t, const std::optional<ClipRect>& clip) {
  const auto w = static_cast<std::int64_t>(frame.width), h = static_cast<std::int64_t>(frame.height);
  if (!clip) return {0, 0, w, h};
  // Converting an infinite value to an integer is undefined, so open clip edges become huge finite
  // ones that the min and max below cut to the frame.
  auto px = [](float v) { return std::isfinite(v) ? static_cast<double>(v) : (v > 0 ? 1e12 : -1e12); };
  return {std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(px(clip->left * t.scale + t.offset_x))), 0),
          std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(px(clip->top * t.scale + t.offset_y))), 0),
          std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(px(clip->right * t.scale + t.offset_x))), w),
          std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(px(clip->bottom * t.scale + t.offset_y))), h)};
}

// The colour as premultiplied float components, with its alpha as a fraction.
struct Source {
  float s[4];
  float alpha;
};

Source source_of(PackedColor colour) {
  const float a = static_cast<float>(alpha_of(colour)) / 255.0F;
  return {{static_cast<float>(red_of(colour)) * a, static_cast<float>(green_of(colour)) * a,
           static_cast<float>(blue_of(colour)) * a, 255.0F * a},
          a};
}

// Never negative here, so adding a half and truncating rounds halves away
// from zero.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::min(v + 0.5F, 255.0F)); }

// A glyph's pixel box and the coverage its outline gives each pixel of it.
struct GlyphRaster {
  std::int64_t left, top;
  CoverageMask coverage;
};

// k is pixels per font unit, and (px, py) is the pen on the baseline, with py already whole. The
// glyph is drawn into a mask just large enough for its scaled bounds, and left and top remember
// where that mask sits in the frame.
std::optional<GlyphRaster> rasterise(const GlyphOutline& outline, float k, float px, float py) {
  // The whole part of px is kept out of the rounding, so that small glyph offsets are not added to
  // a large float. With px = 10.75 and a scaled x_min of 0.5, left is floor(1.25) + 10 = 11.
  const float xt = std::trunc(px), xf = px - xt;
  const auto left = static_cast<std::int64_t>(std::floor(static_cast<float>(outline.x_min) * k + xf) + xt);
  const auto right = static_cast<std::int64_t>(std::ceil(static_cast<float>(outline.x_max) * k + xf) + xt);
  const auto top = static_cast<std::int64_t>(std::floor(-static_cast<float>(outline.y_max) * k) + py);
  const auto bottom = static_cast<std::int64_t>(std::ceil(-static_cast<float>(outline.y_min) * k) + py);
  // Glyphs without any extent have nothing to draw.
  if (right <= left || bottom <= top) return std::nullopt;
  const float dx = px - static_cast<float>(left), dy = py - static_cast<float>(top);
  ShapePath path;
  // Font y grows upwards and pixel y downwards, so y is subtracted from the baseline's place in
  // the mask.
  append_outline(path, outline, [&](OutlinePoint p) { return Point{p.x * k + dx, dy - p.y * k}; });
  GlyphRaster raster{left, top,
                     CoverageMask(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top))};
  const ShapePath paths[] = {std::move(path)};
  fill_mask(raster.coverage, paths, kPixelTransform);
  return raster;
}

// Source-over of the premultiplied colour scaled by each pixel's coverage.
void blend(RgbaImage& frame, const GlyphRaster& glyph, const Writable& writable, const Source& source) {
  // The glyph may start left of or above the frame, so the overlap is taken in signed numbers;
  // after it, x and y are not negative and can index both the mask and the frame.
  const std::int64_t x0 = std::max(glyph.left, writable.x0);
  const std::int64_t x1 = std::min<std::int64_t>(glyph.left + glyph.coverage.width, writable.x1);
  const std::int64_t y0 = std::max(glyph.top, writable.y0);
  const std::int64_t y1 = std::min<std::int64_t>(glyph.top + glyph.coverage.height, writable.y1);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint8_t cover =
          glyph.coverage.at(static_cast<std::uint32_t>(x - glyph.left), static_cast<std::uint32_t>(y - glyph.top));
      if (cover == 0) continue;
      // An opaque source at cover 51 has c = 0.2: white over black then gives 255 * 0.2 = 51, and
      // full cover replaces the pixel.
      const float c = static_cast<float>(cover) / 255.0F;
      std::uint8_t* d = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + static_cast<std::size_t>(x)) * 4];
      for (int i = 0; i < 4; ++i)
        d[i] = to_byte(static_cast<float>(d[i]) * (1.0F - c * source.alpha) + source.s[i] * c);
    }
  }
}

}  // namespace

void draw_text(const Skin& skin, RgbaImage& frame, const CanvasTransform& transform, FontWeight weight,
               PackedColor colour, const std::optional<ClipRect>& clip, float size, float x, float y,
               std::string_view text) {
  if (frame.empty() || text.empty()) return;
  const FontFace& face = skin.face(weight);
  const float k = size * transform.scale / static_cast<float>(face.units_per_em());
  float px = x * transform.scale + transform.offset_x;
  // The baseline is put on a whole pixel row, which rasterise relies on, while px keeps its
  // fraction so that letter spacing stays even.
  const float py = std::round(y * transform.scale + transform.offset_y);
  const Writable writable = writable_pixels(frame, transform, clip);
  const Source source = source_of(colour);
  for (std::size_t i = 0; i < text.size();) {
    const GlyphIndex glyph = face.glyph_index(next_scalar(text, i));
    // The pen is tested for each glyph because it changes as the text advances, and rasterise
    // converts it to integers. Glyphs that are not drawn still move the pen, as a space must.
    if (writable.x0 < writable.x1 && writable.y0 < writable.y1 && std::isfinite(px) && std::isfinite(py)) {
      if (const std::optional<GlyphOutline> outline = face.outline(glyph)) {
        if (const std::optional<GlyphRaster> raster = rasterise(*outline, k, px, py)) {
          blend(frame, *raster, writable, source);
        }
      }
    }
    px += static_cast<float>(face.advance(glyph)) * k;
  }
}

void draw_text_centred(const PaintTarget& target, FontWeight weight, PackedColor colour, std::string_view text, float x,
                       float y) {
  // The size measured here must be the size drawn below, or the text would sit off centre.
  const float w = measure_text(target.skin, weight, text, 12);
  draw_text(target.skin, target.frame, target.transform, weight, colour, std::nullopt, 12, x - w / 2, y, text);
}

// Glyphs are placed in layout units and the transform is left to the stroke and fill calls, so
// unlike in draw_text the baseline is not rounded to a pixel.
void draw_outlined_text(const PaintTarget& target, std::string_view text, PackedColor colour, float size, float x,
                        float y, float outline_width) {
  const FontFace& face = target.skin.face(FontWeight::Black);
  const float k = size / static_cast<float>(face.units_per_em());
  float pen = x;
  ShapePath path;
  for (std::size_t i = 0; i < text.size();) {
    const GlyphIndex glyph = face.glyph_index(next_scalar(text, i));
    if (const std::optional<GlyphOutline> outline = face.outline(glyph)) {
      append_outline(path, *outline, [&](OutlinePoint p) { return Point{pen + p.x * k, y - p.y * k}; });
    }
    pen += static_cast<float>(face.advance(glyph)) * k;
  }
  if (path.empty()) return;
  // Order matters: the wide coloured stroke goes first, and the white stroke and fill then cover
  // its inner part, leaving the outer rim. The white stroke also thickens the letters: at size 40
  // it is 1.2 wide, 0.6 on each side of the contour.
  stroke_path(target.frame, target.transform, path, colour, outline_width);
  stroke_path(target.frame, target.transform, path, 0xffffffffU, 0.03F * size);
  fill_path(target.frame, path, solid_paint(0xffffffffU), target.transform);
}

}  // namespace ov
