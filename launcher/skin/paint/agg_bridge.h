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

#include "common/rgba_image.h"
#include "skin/paint/canvas.h"
#include "skin/paint/path.h"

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

// The rasteriser's working memory, kept between fills on each thread: making
// it afresh costs more than filling a glyph. Each fill starts with a reset
// rasteriser, so nothing of one fill reaches the next.
struct Scratch {
  agg::rasterizer_scanline_aa<> ras;
  agg::scanline_u8 unpacked;
  agg::scanline_p8 packed;
  agg::span_allocator<agg::rgba8> spans;
};
Scratch& scratch();

// The path through the transform, flattened for the transform's scale, into
// the rasteriser (clipped to the frame so far-off geometry costs nothing).
void add_filled(agg::rasterizer_scanline_aa<>& ras, const ShapePath& path, const CanvasTransform& transform);

}  // namespace ov::paint_detail
