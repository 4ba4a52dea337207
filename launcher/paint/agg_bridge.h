// What the painting files share of the rasteriser: our paths as its vertex
// sources and our images as its pixel formats. Private to this folder.
#pragma once

#pragma GCC system_header
#include <agg_basics.h>
#include <agg_conv_curve.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_gray.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_p.h>
#include <agg_scanline_storage_aa.h>
#include <agg_scanline_u.h>
#include <agg_span_allocator.h>
#include <agg_trans_affine.h>

#include <optional>

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "paint/path.h"

namespace ov::paint_detail {

// The path as the rasteriser's vertex source. The storage is reused by the
// next call on the same thread.
agg::path_storage& to_agg(const ShapePath& path);

inline agg::trans_affine to_agg(const CanvasTransform& t) {
  return agg::trans_affine(t.scale, 0.0, 0.0, t.scale, t.offset_x, t.offset_y);
}

// A rendering buffer over an image's bytes. The rasteriser's API is not
// const-aware, so images only read through it are cast.
inline agg::rendering_buffer buffer_of(const RgbaImage& image) {
  return agg::rendering_buffer(const_cast<std::uint8_t*>(image.pixels.data()), image.width, image.height,
                               static_cast<int>(image.stride()));
}
inline agg::rendering_buffer buffer_of(RgbaView image) {
  return agg::rendering_buffer(image.pixels.data(), image.width, image.height, static_cast<int>(image.stride()));
}

// The rasteriser's working memory, kept between fills on each thread: making
// it afresh costs more than filling a glyph.
struct Scratch {
  agg::rasterizer_scanline_aa<> ras;
  agg::scanline_u8 unpacked;
  agg::scanline_p8 packed;
  agg::span_allocator<agg::rgba8> spans;
};

// What a path gives the rasteriser: its inside (non-zero winding), or a
// stroke of a width in the path's own units with round caps and joins.
struct Outline {
  const ShapePath& path;
  std::optional<float> stroke_width;  // none: filled

  static Outline filled(const ShapePath& path) { return {path, std::nullopt}; }
  static Outline stroked(const ShapePath& path, float width) { return {path, width}; }
};

// The set-up every fill, stroke, mask and kept coverage shares: this thread's
// scratch with its rasteriser reset, clipped to a target of width x height
// pixels (so far-off geometry costs nothing) and holding the outline through
// the transform, its curves flattened for the transform's scale. Nothing of
// an earlier call reaches it.
Scratch& rasterised(const Outline& outline, const CanvasTransform& transform, std::uint32_t width,
                    std::uint32_t height);

}  // namespace ov::paint_detail
