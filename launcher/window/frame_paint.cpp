/*
 * Builds a Scene from the context, paints it into the frame, then returns it.
 */
#include "paint/scene_painter.h"
#include "scene/build_scene.h"
#include "window/window_app.h"

namespace ov {

Scene build_and_paint(Skin& skin, const PaintContext& context, RgbaView frame) {
  Scene scene = build_scene(skin, context);
  paint_scene(skin, context, scene, frame);
  return scene;
}

}  // namespace ov
