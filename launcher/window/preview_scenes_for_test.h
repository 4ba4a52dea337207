// The preview's states as the window tests need them: the model of a named
// state, the scene it paints, and where a kind of target lies on it.
#pragma once

#include <gtest/gtest.h>

#include <variant>

#include "scene/build_scene.h"
#include "skin/skin.h"
#include "snapshot/preview.h"
#include "ui/model.h"
#include "ui/window_input.h"

namespace ov::test {

inline UiModel model_of(const char* state) { return *preview_model(state, Language::En, PlatformLook::Linux); }

inline Scene scene_of(const UiModel& model) {
  Skin skin = load_default_skin();
  return build_scene(skin, paint_context(model));
}

// The centre of the first enabled region of that kind, in canvas units.
inline CanvasPoint centre_of(const Scene& scene, HitKind kind) {
  for (const HitRegion& r : scene.hit_regions) {
    if (r.kind != kind || !r.enabled) continue;
    if (const auto* c = std::get_if<HitCircle>(&r.shape)) return {c->centre_x, c->centre_y};
    if (const auto* b = std::get_if<LayoutBox>(&r.shape)) return {b->x + b->width / 2, b->y + b->height / 2};
  }
  ADD_FAILURE() << "no region of kind " << int(kind);
  return {};
}

// A target of a kind and index, in canvas units.
inline CanvasPoint centre_of_index(const Scene& scene, HitKind kind, std::uint32_t index) {
  for (const HitRegion& r : scene.hit_regions) {
    if (r.kind != kind || r.index != index || !r.enabled) continue;
    if (const auto* c = std::get_if<HitCircle>(&r.shape)) return {c->centre_x, c->centre_y};
    if (const auto* b = std::get_if<LayoutBox>(&r.shape)) return {b->x + b->width / 2, b->y + b->height / 2};
  }
  ADD_FAILURE() << "no region of kind " << int(kind) << " and index " << index;
  return {};
}

// A point of the window's body, where a press moves the window.
inline CanvasPoint body_point(const UiModel& model, const Scene& scene) {
  for (float y = 10; y < 540; y += 10)
    for (float x = 10; x < 860; x += 10)
      if (press_starts_move(model, scene.hit_regions, {x, y}) &&
          hit_test(scene.hit_regions, {x, y})->kind == HitKind::WindowBody)
        return {x, y};
  ADD_FAILURE() << "no body to drag the window by";
  return {};
}

}  // namespace ov::test
