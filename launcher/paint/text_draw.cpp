#include "paint/text_draw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "paint/fill.h"
#include "paint/mask.h"
#include "text/text_layout.h"

namespace ov {
namespace {

// Display text is white letters inside their coloured border.
constexpr PackedColor kLetters = rgb(0xffffff);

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

Writable writable_pixels(const RgbaView& frame, const CanvasTransform& t, const std::optional<ClipRect>& clip) {
  const auto w = static_cast<std::int64_t>(frame.width), h = static_cast<std::int64_t>(frame.height);
  if (!clip) return {0, 0, w, h};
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

// A glyph's pixel box and the coverage its outline gives each pixel of it,
// the box relative to the pen's whole pixel (xt) and the
// baseline row (py): they depend only on the glyph, the scale factor k and
// the pen's fraction xf.
struct GlyphShape {
  std::int64_t left = 0, top = 0;
  CoverageMask coverage{0, 0};
};

std::optional<GlyphShape> rasterise(const GlyphOutline& outline, float k, float xf) {
  const auto left = static_cast<std::int64_t>(std::floor(static_cast<float>(outline.x_min) * k + xf));
  const auto right = static_cast<std::int64_t>(std::ceil(static_cast<float>(outline.x_max) * k + xf));
  const auto top = static_cast<std::int64_t>(std::floor(-static_cast<float>(outline.y_max) * k));
  const auto bottom = static_cast<std::int64_t>(std::ceil(-static_cast<float>(outline.y_min) * k));
  if (right <= left || bottom <= top) return std::nullopt;
  const float dx = xf - static_cast<float>(left), dy = -static_cast<float>(top);
  ShapePath path;
  append_outline(path, outline, [&](OutlinePoint p) { return Point{p.x * k + dx, dy - p.y * k}; });
  GlyphShape shape{left, top,
                   CoverageMask(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top))};
  const ShapePath paths[] = {std::move(path)};
  fill_mask(shape.coverage, paths, kPixelTransform);
  return shape;
}

// Rasterised glyphs kept on this thread. A frame draws the same texts at the
// same places as the last one, so nearly every glyph is found here; the
// coverage is a pure function of the key, so a hit gives exactly the pixels
// rasterising again would. The face is known by its serial number, which no
// later face takes over as one may take over a freed face's address.
// Emptied whole when it grows past its bound.
class GlyphMemo {
 public:
  const std::optional<GlyphShape>& get(const FontFace& face, GlyphIndex glyph, float k, float xf) {
    const Key key{face.serial(), glyph, std::bit_cast<std::uint32_t>(k), std::bit_cast<std::uint32_t>(xf)};
    auto it = shapes_.find(key);
    if (it != shapes_.end()) return it->second;
    if (shapes_.size() >= kLargest) shapes_.clear();
    std::optional<GlyphShape> shape;
    if (const std::optional<GlyphOutline> outline = face.outline(glyph)) shape = rasterise(*outline, k, xf);
    return shapes_.emplace(key, std::move(shape)).first->second;
  }

 private:
  static constexpr std::size_t kLargest = 4096;
  struct Key {
    std::uint64_t face;  // its serial
    GlyphIndex glyph;
    std::uint32_t k, xf;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t h = key.face * 0x9E3779B97F4A7C15ULL;
      h ^= (std::uint64_t{key.glyph} << 32 | key.k) * 0xC2B2AE3D27D4EB4FULL;
      h ^= std::uint64_t{key.xf} * 0x165667B19E3779F9ULL;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  std::unordered_map<Key, std::optional<GlyphShape>, KeyHash> shapes_;
};

// Source-over of the premultiplied colour scaled by each pixel's coverage.
void blend(RgbaView frame, const GlyphShape& glyph, std::int64_t xt, std::int64_t py, const Writable& writable,
           const Source& source) {
  const std::int64_t gl = glyph.left + xt, gt = glyph.top + py;
  const std::int64_t x0 = std::max(gl, writable.x0);
  const std::int64_t x1 = std::min<std::int64_t>(gl + glyph.coverage.width, writable.x1);
  const std::int64_t y0 = std::max(gt, writable.y0);
  const std::int64_t y1 = std::min<std::int64_t>(gt + glyph.coverage.height, writable.y1);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint8_t cover =
          glyph.coverage.at(static_cast<std::uint32_t>(x - gl), static_cast<std::uint32_t>(y - gt));
      if (cover == 0) continue;
      const float c = static_cast<float>(cover) / 255.0F;
      std::uint8_t* d = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + static_cast<std::size_t>(x)) * 4];
      for (int i = 0; i < 4; ++i) {
        d[i] = to_byte(static_cast<float>(d[i]) * (1.0F - c * source.alpha) + source.s[i] * c);
      }
    }
  }
}

}  // namespace

void draw_text(const Skin& skin, RgbaView frame, const CanvasTransform& transform, FontWeight weight,
               PackedColor colour, const std::optional<ClipRect>& clip, float size, float x, float y,
               std::string_view text) {
  if (frame.empty() || text.empty()) return;
  const FontFace& face = skin.face(weight);
  const float k = size * transform.scale / static_cast<float>(face.units_per_em());
  float px = x * transform.scale + transform.offset_x;
  const float py = std::round(y * transform.scale + transform.offset_y);
  const Writable writable = writable_pixels(frame, transform, clip);
  const Source source = source_of(colour);
  thread_local GlyphMemo memo;
  const bool writable_any = writable.x0 < writable.x1 && writable.y0 < writable.y1 && std::isfinite(py);
  for (std::size_t i = 0; i < text.size();) {
    const GlyphIndex glyph = face.glyph_index(next_scalar(text, i));
    if (writable_any && std::isfinite(px)) {
      const float xt = std::trunc(px);
      if (const std::optional<GlyphShape>& shape = memo.get(face, glyph, k, px - xt)) {
        blend(frame, *shape, static_cast<std::int64_t>(xt), static_cast<std::int64_t>(py), writable, source);
      }
    }
    px += static_cast<float>(face.advance(glyph)) * k;
  }
}

void draw_text_centred(const PaintTarget& target, FontWeight weight, PackedColor colour, std::string_view text, float x,
                       float y) {
  const float w = measure_text(target.skin, weight, text, 12);
  draw_text(target.skin, target.frame, target.transform, weight, colour, std::nullopt, 12, x - w / 2, y, text);
}

namespace {

// The three coverages of one outlined text (border, thin white stroke, white
// fill) as the last frames drew it. The title and the Start label are drawn
// the same way frame after frame; the key holds everything the coverage
// depends on (the face by its serial, as for the glyphs), so a hit lays
// exactly the pixels stroking anew would.
struct OutlinedKey {
  std::uint64_t face;
  std::string text;
  float size, x, y, outline_width;
  CanvasTransform transform;
  std::uint32_t width, height;
  bool operator==(const OutlinedKey&) const = default;
};

struct OutlinedShape {
  OutlinedKey key;
  Coverage border, stroke, fill;
};

ShapePath outlined_path(const FontFace& face, std::string_view text, float size, float x, float y) {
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
  return path;
}

const OutlinedShape* outlined_shape(const FontFace& face, const OutlinedKey& key) {
  thread_local std::vector<OutlinedShape> kept;  // a few texts: the title and the Start label's looks
  for (const OutlinedShape& shape : kept) {
    if (shape.key == key) return &shape;
  }
  const ShapePath path = outlined_path(face, key.text, key.size, key.x, key.y);
  if (path.empty()) return nullptr;
  if (kept.size() >= 8) kept.erase(kept.begin());
  kept.push_back({key, Coverage::of_stroke(path, key.transform, key.outline_width, key.width, key.height),
                  Coverage::of_stroke(path, key.transform, 0.03F * key.size, key.width, key.height),
                  Coverage::of_fill(path, key.transform, key.width, key.height)});
  return &kept.back();
}

}  // namespace

void draw_outlined_text(const PaintTarget& target, std::string_view text, PackedColor colour, float size, float x,
                        float y, float outline_width) {
  if (target.frame.empty()) return;
  const FontFace& face = target.skin.face(FontWeight::Black);
  const OutlinedKey key{face.serial(),      std::string(text),  size, x, y, outline_width, target.transform,
                        target.frame.width, target.frame.height};
  const OutlinedShape* shape = outlined_shape(face, key);
  if (shape == nullptr) return;  // nothing but spaces, or no text
  shape->border.lay(target.frame, colour);
  shape->stroke.lay(target.frame, kLetters);
  shape->fill.lay(target.frame, kLetters);
}

}  // namespace ov
