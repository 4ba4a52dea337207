#include "snapshot/render.h"

#include <cmath>
#include <new>

#include "common/layout.h"
#include "paint/scene_painter.h"
#include "scene/build_scene.h"

namespace ov {
namespace {

// Beyond this a side is not a window anybody paints; refusing it keeps the
// pixel count far from overflowing.
constexpr float kLargestSide = 65535.0F;

std::uint32_t side(float canvas, float scale) {
  const float v = std::round(canvas * scale);
  if (!(v > 0.0F)) return 0;
  return v > kLargestSide ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

SnapshotSize snapshot_size(float scale) { return {side(kCanvasWidth, scale), side(kCanvasHeight, scale)}; }

std::optional<RgbaImage> render_scene(Skin& skin, const UiModel& model, float scale) {
  const SnapshotSize size = snapshot_size(scale);
  if (size.width == 0 || size.height == 0) return std::nullopt;
  std::optional<RgbaImage> image;
  try {
    image.emplace(size.width, size.height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const PaintContext context = paint_context(model);
  const Scene scene = build_scene(skin, context);
  paint_scene_once(skin, context, scene, *image);
  return image;
}

}  // namespace ov
