#include "paint/background.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/layout.h"
#include "paint/agg_bridge.h"
#include "paint/fill.h"
#include "paint/gradient_table.h"
#include "paint/paint.h"
#include "paint/resample.h"
#include "paint/scene_painter.h"
#include "paint/window_palette.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ov::paint_detail {
namespace {

using Rgba = agg::rgba8;

// Source-over of a premultiplied colour under a cover, exactly as the
// rasteriser's premultiplied pixel format blends it, so these passes and the
// general fills give the same bytes.
inline void blend(std::uint8_t* p, const Rgba& c, std::uint8_t cover) {
  if (c.a == 0) return;
  if (c.a == 255 && cover == 255) {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
    return;
  }
  const auto r = Rgba::mult_cover(c.r, cover), g = Rgba::mult_cover(c.g, cover), b = Rgba::mult_cover(c.b, cover),
             a = Rgba::mult_cover(c.a, cover);
  p[0] = Rgba::prelerp(p[0], r, a);
  p[1] = Rgba::prelerp(p[1], g, a);
  p[2] = Rgba::prelerp(p[2], b, a);
  p[3] = Rgba::prelerp(p[3], a, a);
}

// blend under a full cover, which leaves the colour as it is.
inline void blend_whole(std::uint8_t* p, const Rgba& c) {
  if (c.a == 0) return;
  p[0] = Rgba::prelerp(p[0], c.r, c.a);
  p[1] = Rgba::prelerp(p[1], c.g, c.a);
  p[2] = Rgba::prelerp(p[2], c.b, c.a);
  p[3] = Rgba::prelerp(p[3], c.a, c.a);
}

inline Rgba pixel_at(const std::uint8_t* p) { return Rgba(p[0], p[1], p[2], p[3]); }

// x / 255 for x up to 255 * 255, exactly.
inline std::uint16_t div255(std::uint32_t x) { return static_cast<std::uint16_t>((x + 1U + (x >> 8U)) >> 8U); }

// The drop shadow laid on one pixel, as lay_mask lays it: nothing below the
// threshold, so the blur's faint tail leaves the pixel as it is.
struct ShadowLay {
  std::uint16_t strength, k0, k1, k2;
  std::uint8_t least;  // the smallest mask value that lays anything

  ShadowLay(std::uint16_t f, PackedColor colour)
      : strength(f),
        k0(red_of(colour)),
        k1(green_of(colour)),
        k2(blue_of(colour)),
        least(static_cast<std::uint8_t>((1530 + f - 1) / f)) {}
  void lay(std::uint8_t* p, std::uint8_t m) const {
    const std::uint16_t sa = div255(std::uint32_t{m} * strength);
    const std::uint32_t keep = 255U - sa;
    p[0] = static_cast<std::uint8_t>(div255(p[0] * keep + k0 * sa));
    p[1] = static_cast<std::uint8_t>(div255(p[1] * keep + k1 * sa));
    p[2] = static_cast<std::uint8_t>(div255(p[2] * keep + k2 * sa));
    p[3] = static_cast<std::uint8_t>(div255(p[3] * keep) + sa);
  }
};

// The parts of [0, width) outside the sorted runs.
template <typename F>
void for_each_open(const std::vector<CoveredRuns::Run>& runs, std::int32_t width, F f) {
  std::int32_t x = 0;
  for (const CoveredRuns::Run& r : runs) {
    if (r.x0 > x) f(x, std::min(r.x0, width));
    x = std::max(x, r.x1);
  }
  if (x < width) f(x, width);
}

void add_run(std::vector<CoveredRuns::Run>& runs, std::int32_t x0, std::int32_t x1) {
  if (x0 < x1) runs.push_back({x0, x1});
}

void sort_and_merge(std::vector<CoveredRuns::Run>& runs) {
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.x0 < b.x0; });
  std::size_t n = 0;
  for (const CoveredRuns::Run& r : runs) {
    if (n > 0 && r.x0 <= runs[n - 1].x1) {
      runs[n - 1].x1 = std::max(runs[n - 1].x1, r.x1);
    } else {
      runs[n++] = r;
    }
  }
  runs.resize(n);
}

// A shape's rasterised scanlines, kept to be swept more than once.
struct Scanlines {
  agg::scanline_storage_aa8 storage;
  bool any = false;

  Scanlines(const Outline& outline, const CanvasTransform& t, std::uint32_t width, std::uint32_t height) {
    Scratch& s = rasterised(outline, t, width, height);
    if (s.ras.rewind_scanlines()) {
      agg::render_scanlines(s.ras, s.packed, storage);
      any = true;
    }
  }
  // f(y, x, len, covers, solid): a solid span has one cover for all its pixels.
  template <typename F>
  void sweep(F f) {
    if (!any || !storage.rewind_scanlines()) return;
    agg::scanline_p8 sl;
    sl.reset(storage.min_x(), storage.max_x());
    while (storage.sweep_scanline(sl)) {
      unsigned spans = sl.num_spans();
      for (auto span = sl.begin(); spans > 0; --spans, ++span) {
        if (span->len < 0) {
          f(sl.y(), span->x, -span->len, span->covers, true);
        } else {
          f(sl.y(), span->x, span->len, span->covers, false);
        }
      }
    }
  }
};

// The vignette's colour table and where it can show: beyond its radius it is
// clear, so only the pixels of its bounding square are worked on.
struct Vignette {
  RadialSpans spans;
  std::int32_t x0, x1, y0, y1;

  Vignette(const RadialPaint& p, const CanvasTransform& t, std::uint32_t width, std::uint32_t height)
      : spans(p, t),
        x0(bound(p.cx * t.scale + t.offset_x - p.radius * t.scale - 1, width)),
        x1(bound(p.cx * t.scale + t.offset_x + p.radius * t.scale + 2, width)),
        y0(bound(p.cy * t.scale + t.offset_y - p.radius * t.scale - 1, height)),
        y1(bound(p.cy * t.scale + t.offset_y + p.radius * t.scale + 2, height)) {}

  static std::int32_t bound(float v, std::uint32_t size) {
    return static_cast<std::int32_t>(std::clamp(std::floor(v), 0.0F, static_cast<float>(size)));
  }
  // blend_whole of the colours of `index` onto n pixels, two at a time:
  // every product and sum of the blend fits 16 bits, so the vector gives the
  // same bytes.
  void lay_whole(std::uint8_t* p, const std::uint8_t* index, std::size_t n) const {
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128), low_byte = _mm_set1_epi16(0xff);
    for (; i + 2 <= n; i += 2) {
      std::int32_t e0 = 0, e1 = 0;
      std::memcpy(&e0, &spans.table().entry(index[i]), 4);
      std::memcpy(&e1, &spans.table().entry(index[i + 1]), 4);
      __m128i q = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(e0), _mm_cvtsi32_si128(e1)), zero);
      const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, 0xff), 0xff);
      // A clear colour leaves the pixel as it is, whatever its channels hold.
      q = _mm_andnot_si128(_mm_cmpeq_epi16(a, zero), q);
      std::uint8_t* at = p + i * 4;
      const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), zero);
      const __m128i t = _mm_add_epi16(_mm_mullo_epi16(px, a), half);
      const __m128i times = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(t, 8), t), 8);
      // The bytes wrap as the scalar blend's do.
      const __m128i v = _mm_and_si128(_mm_sub_epi16(_mm_add_epi16(px, q), times), low_byte);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packus_epi16(v, v));
    }
#endif
    for (; i < n; ++i) blend_whole(p + i * 4, spans.table().entry(index[i]));
  }
  // Blends the vignette onto row y's pixels [a, b), the row's covered span
  // starting at `origin` (the colours are worked out from there, as one span).
  void lay(std::uint8_t* row, std::int32_t y, std::int32_t origin, std::int32_t a, std::int32_t b,
           const std::uint8_t* covers, bool solid, std::vector<std::uint8_t>& index) const {
    if (y < y0 || y >= y1) return;
    const std::int32_t from = std::max(a, x0), to = std::min(b, x1);
    if (from >= to) return;
    index.resize(static_cast<std::size_t>(to - from));
    spans.indices(origin, from, y, static_cast<unsigned>(to - from), index.data());
    if (solid && covers[0] == 255) {
      lay_whole(row + from * 4, index.data(), static_cast<std::size_t>(to - from));
      return;
    }
    for (std::int32_t x = from; x < to; ++x) {
      const std::uint8_t cover = solid ? covers[0] : covers[x - a];
      blend(row + x * 4, spans.table().entry(index[x - from]), cover);
    }
  }
};

std::optional<RadialPaint> radial(float cx, float cy, float radius, PackedColor centre, PackedColor edge) {
  const GradientStop stops[] = {{0, centre}, {1, edge}};
  std::optional<Paint> paint = radial_paint(cx, cy, radius, stops);
  if (!paint) return std::nullopt;
  return std::get<RadialPaint>(*paint);
}

// Per row, the runs a shape's stroke touches at all.
std::vector<std::vector<CoveredRuns::Run>> touched_runs(Scanlines& stroke, std::uint32_t height) {
  std::vector<std::vector<CoveredRuns::Run>> rows(height);
  stroke.sweep([&](int y, int x, int len, const std::uint8_t*, bool) {
    if (y >= 0 && static_cast<std::uint32_t>(y) < height) add_run(rows[y], x, x + len);
  });
  for (auto& r : rows) sort_and_merge(r);
  return rows;
}

}  // namespace

CoveredRuns::CoveredRuns(const CanvasTransform& t, std::uint32_t width, std::uint32_t height) : rows_(height) {
  for (const ShapePath& shape : window_shapes()) {
    Scratch& s = rasterised(Outline::filled(shape), t, width, height);
    if (!s.ras.rewind_scanlines()) continue;
    agg::scanline_p8& sl = s.packed;
    sl.reset(s.ras.min_x(), s.ras.max_x());
    while (s.ras.sweep_scanline(sl)) {
      if (sl.y() < 0 || static_cast<std::uint32_t>(sl.y()) >= height) continue;
      unsigned spans = sl.num_spans();
      for (auto span = sl.begin(); spans > 0; --spans, ++span) {
        if (span->len < 0 && *span->covers == 255) add_run(rows_[sl.y()], span->x, span->x - span->len);
      }
    }
  }
  for (auto& r : rows_) sort_and_merge(r);
}

std::array<ShapePath, 5> window_shapes() {
  return {box_path(kMainPanel), box_path(kBottomBar), circle_path(698, 440, 88), circle_path(806, 44, 16),
          circle_path(768, 37, 16)};
}

CoverageMask shadow_mask(const CanvasTransform& t, std::uint32_t width, std::uint32_t height) {
  CoverageMask mask(width, height);
  fill_mask(mask, window_shapes(), CanvasTransform{t.scale, t.offset_x, t.offset_y + 7 * t.scale});
  box_blur(mask, shadow_blur_radius(t.scale), 3);
  return mask;
}

void paint_body(RgbaImage& layer, const CanvasTransform& t, const CoverageMask& shadow, const CoveredRuns& covered,
                bool linux_look) {
  const auto w = static_cast<std::int32_t>(layer.width);
  const ShadowLay shade(linux_look ? 200 : 150, kShadow);
  std::optional<LinearSpans> body;
  std::optional<RadialSpans> glow;
  if (linux_look) {
    const GradientStop stops[] = {{0, kBodyTop}, {1, kBodyBottom}};
    const Paint gradient = linear_gradient(stops, t.offset_y, t.offset_y + kCanvasHeight * t.scale);
    if (const auto* p = std::get_if<LinearPaint>(&gradient)) body.emplace(*p, kPixelTransform);
    if (auto p =
            radial(430 * t.scale + t.offset_x, 230 * t.scale + t.offset_y, 560 * t.scale, kGlowCentre, kGlowEdge)) {
      glow.emplace(*p, kPixelTransform);
    }
  }
  std::vector<std::uint8_t> index(layer.width);
  // A row's body colour is one colour, so each glow entry gives one pixel:
  // the row's pixels are looked up, not blended one by one.
  std::array<std::uint32_t, kLutSize> shades{};
  for (std::uint32_t y = 0; y < layer.height; ++y) {
    std::uint8_t* row = layer.row(y).data();
    const std::uint8_t* m = &shadow.values[std::size_t{y} * layer.width];
    const auto iy = static_cast<int>(y);
    Rgba base = Rgba(255, 255, 255, 255);
    if (body) base = body->row_colour(iy);
    for_each_open(covered.row(y), w, [&](std::int32_t a, std::int32_t b) {
      if (linux_look) {
        std::uint8_t least = 255, most = 0;
        if (glow) {
          glow->indices(0, a, iy, static_cast<unsigned>(b - a), &index[a]);
          for (std::int32_t x = a; x < b; ++x) {
            least = std::min(least, index[x]);
            most = std::max(most, index[x]);
          }
        } else {
          std::fill(&index[a], &index[b], std::uint8_t{255});
          least = most = 255;
        }
        for (int k = least; k <= most; ++k) {
          std::uint8_t p[4] = {base.r, base.g, base.b, base.a};
          if (glow) blend(p, glow->table().entry(static_cast<std::uint8_t>(k)), 255);
          std::memcpy(&shades[k], p, 4);
        }
        for (std::int32_t x = a; x < b; ++x) std::memcpy(row + x * 4, &shades[index[x]], 4);
      }
      for (std::int32_t x = a; x < b; ++x) {
        if (m[x] >= shade.least) shade.lay(row + x * 4, m[x]);
      }
    });
  }
}

void paint_window_shapes(RgbaImage& layer, const CanvasTransform& t) {
  const std::array<ShapePath, 5> shapes = window_shapes();
  for (const ShapePath& shape : shapes) stroke_path(layer, t, shape, kShapeOutline, 6);
  for (const ShapePath& shape : shapes) fill_path(layer, shape, solid_paint(kWhite), t);
}

// The art's pass lays the vignette too wherever the art is the last thing
// beneath it; only the box's edge and the pixels its outline touches (which
// the outline is drawn over before the vignette) get the vignette after the
// outline, as a pass of its own.
void paint_art(RgbaImage& layer, const CanvasTransform& t, const RgbaImage& art) {
  const ShapePath box = box_path(kArtBox);
  Scanlines fill(Outline::filled(box), t, layer.width, layer.height);
  Scanlines outline(Outline::stroked(box, 1), t, layer.width, layer.height);
  const std::vector<std::vector<CoveredRuns::Run>> touched = touched_runs(outline, layer.height);
  const std::optional<RadialPaint> paint = radial(230, 120, 210, kVignetteCentre, kVignetteEdge);
  std::optional<Vignette> vignette;
  if (paint) vignette.emplace(*paint, t, layer.width, layer.height);
  std::vector<std::uint8_t> index;

  std::optional<RgbaImage> placed;
  std::int64_t px0 = 0, py0 = 0;
  if (!art.empty() && fill.any) {
    const float aw = static_cast<float>(art.width), ah = static_cast<float>(art.height);
    const float c = std::max(kArtBox.width / aw, kArtBox.height / ah);
    const float ix = kArtBox.x + (kArtBox.width - aw * c) / 2, iy = kArtBox.y + (kArtBox.height - ah * c) / 2;
    px0 = fill.storage.min_x();
    py0 = fill.storage.min_y();
    const ImagePlacement placement{static_cast<double>(c) * t.scale, static_cast<double>(c) * t.scale,
                                   static_cast<double>(ix) * t.scale + t.offset_x,
                                   static_cast<double>(iy) * t.scale + t.offset_y};
    placed = resample_bicubic(art, placement, px0, py0, static_cast<std::uint32_t>(fill.storage.max_x() - px0 + 1),
                              static_cast<std::uint32_t>(fill.storage.max_y() - py0 + 1));
  }
  // Opaque art resamples to opaque pixels (its weights are never negative
  // and sum to one), which a whole cover copies.
  bool opaque = true;
  for (std::size_t i = 3; i < art.pixels.size(); i += 4) opaque &= art.pixels[i] == 255;
  // The first pixel of each row's covered span, where its vignette colours start.
  std::vector<std::int32_t> origin(layer.height, 0);
  std::int32_t last_y = -1;
  fill.sweep([&](int y, int x, int len, const std::uint8_t* covers, bool solid) {
    if (y != last_y) origin[y] = x, last_y = y;
    std::uint8_t* row = layer.row(static_cast<std::uint32_t>(y)).data();
    const std::uint8_t* src =
        placed ? placed->row(static_cast<std::uint32_t>(y - py0)).data() + (x - px0) * 4 : nullptr;
    if (src && solid && covers[0] == 255 && opaque) {
      std::memcpy(row + x * 4, src, static_cast<std::size_t>(len) * 4);
    } else if (src) {
      for (int i = 0; i < len; ++i) blend(row + (x + i) * 4, pixel_at(src + i * 4), solid ? covers[0] : covers[i]);
    }
    if (!solid || covers[0] != 255 || !vignette) return;
    // Whole pixels the outline leaves alone: the vignette goes on now.
    for_each_open(touched[y], x + len, [&](std::int32_t a, std::int32_t b) {
      a = std::max(a, x);
      if (a < b) vignette->lay(row, y, origin[y], a, b, covers, true, index);
    });
  });
  agg::scanline_p8 sl;
  if (outline.any) {
    agg::rendering_buffer buffer = buffer_of(layer);
    agg::pixfmt_rgba32_pre pixels(buffer);
    agg::renderer_base<agg::pixfmt_rgba32_pre> base(pixels);
    agg::render_scanlines_aa_solid(outline.storage, sl, base, premultiplied(kThinOutline));
  }
  if (!vignette) return;
  fill.sweep([&](int y, int x, int len, const std::uint8_t* covers, bool solid) {
    std::uint8_t* row = layer.row(static_cast<std::uint32_t>(y)).data();
    if (!solid || covers[0] != 255) {
      vignette->lay(row, y, origin[y], x, x + len, covers, solid, index);
      return;
    }
    for (const CoveredRuns::Run& r : touched[y]) {
      const std::int32_t a = std::max(r.x0, x), b = std::min(r.x1, x + len);
      if (a < b) vignette->lay(row, y, origin[y], a, b, covers, true, index);
    }
  });
}

void paint_background(RgbaImage& layer, const CanvasTransform& t, const RgbaImage& art, bool linux_look) {
  {
    const CoverageMask shadow = shadow_mask(t, layer.width, layer.height);
    paint_body(layer, t, shadow, CoveredRuns(t, layer.width, layer.height), linux_look);
  }
  paint_window_shapes(layer, t);
  paint_art(layer, t, art);
}

}  // namespace ov::paint_detail
