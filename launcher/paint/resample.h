// Image patterns under the only transforms the painter makes (a scale and a
// move along each axis) resampled once per fill, one axis at a time. Private
// to this folder.
#pragma once

#include <cstdint>

#include "common/rgba_image.h"

namespace ov::paint_detail {

// Where an image lands in the frame: its pixel (u, v) corner at
// (u * scale_x + move_x, v * scale_y + move_y).
struct ImagePlacement {
  double scale_x = 1, scale_y = 1, move_x = 0, move_y = 0;
};

// The frame pixels [x0, x0 + width) x [y0, y0 + height) of the placed image,
// each sampled at its centre with cubic B-spline weights over 4 x 4 source
// pixels; outside the image its nearest edge pixel continues. The weights of
// each axis are whole numbers summing exactly to one, so a flat opaque image
// stays exactly opaque. Premultiplied in, premultiplied out.
RgbaImage resample_bicubic(const RgbaImage& image, const ImagePlacement& placement, std::int64_t x0, std::int64_t y0,
                           std::uint32_t width, std::uint32_t height);

}  // namespace ov::paint_detail
