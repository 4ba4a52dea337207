// Rendering a window model to an image without a window: the same scene
// building and painting the live window uses, so a snapshot shows exactly
// what a player would see.
#pragma once

#include <optional>

#include "common/rgba_image.h"
#include "skin/skin.h"
#include "ui/model.h"

namespace ov {

// The pixel size of a snapshot at a scale: 860 x 540 times the scale, each
// side rounded half away from zero, negative (or not a number) taken as 0.
struct SnapshotSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SnapshotSize&, const SnapshotSize&) = default;
};
SnapshotSize snapshot_size(float scale);

// The model painted into a new image of snapshot_size(scale). None when a
// side is 0 or the image cannot be made (the caller reports it).
std::optional<RgbaImage> render_scene(Skin& skin, const UiModel& model, float scale);

}  // namespace ov
