// The opaque companion of a snapshot with transparent parts: the image laid
// over a grey checkerboard, so a viewer without alpha still shows where the
// window is see-through.
#pragma once

#include <filesystem>
#include <optional>

#include "common/rgba_image.h"

namespace ov {

// Each premultiplied pixel over 16-pixel squares of grey 184 and 136, the
// top-left square light; alpha 255 everywhere. None for an empty image, one
// whose pixel buffer does not match its size, or when the output cannot be
// made.
std::optional<RgbaImage> checker_composite(const RgbaImage& image);

// The companion's path beside the snapshot: shot.png gives shot.checker.png,
// a.b.png gives a.b.checker.png.
std::filesystem::path checker_path(const std::filesystem::path& snapshot);

}  // namespace ov
