// The background layer as the launcher painted it before its effects were
// made cheaper: each effect through the general fills and a plain three-pass
// box blur over the shapes' whole inked area. Test-only: the look test holds
// what the painter makes now against this, so a faster effect may differ from
// it by rounding and nothing more. The bicubic resampling of image patterns
// is kept as it was too, since both the art and the mascot go through it.
#pragma once

#include "common/rgba_image.h"
#include "paint/canvas.h"
#include "paint/resample.h"
#include "skin/skin.h"

namespace ov::reference {

// The layer for a frame of width x height, as the cached background holds it.
RgbaImage background_layer(const Skin& skin, std::uint32_t width, std::uint32_t height, bool linux_look);

// Image patterns resampled as before the passes were vectorised.
RgbaImage resample_bicubic(const RgbaImage& image, const paint_detail::ImagePlacement& placement, std::int64_t x0,
                           std::int64_t y0, std::uint32_t width, std::uint32_t height);

}  // namespace ov::reference
