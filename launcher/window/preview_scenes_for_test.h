// The preview's states as the window tests need them: the model of a named
// state, the scene it paints, where a kind of target lies on it, and the
// pixels a window shows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/rgba_image.h"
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

// A frame's pixels as the presenter writes them and the display shows them:
// the premultiplied channels as 0xRRGGBB, alpha dropped.
inline std::vector<std::uint32_t> presented_pixels(const RgbaImage& image) {
  std::vector<std::uint32_t> pixels;
  pixels.reserve(image.pixels.size() / 4);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    pixels.push_back((std::uint32_t(image.pixels[i]) << 16) | (std::uint32_t(image.pixels[i + 1]) << 8) |
                     image.pixels[i + 2]);
  return pixels;
}

// The pixels of a binary PPM of depth 8 (what `import ... ppm:-` writes) as
// 0xRRGGBB values; empty for anything else.
inline std::vector<std::uint32_t> ppm_pixels(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || max != 255) return {};
  std::vector<std::uint32_t> pixels;
  for (int i = 0; i < w * h; ++i) {
    const int r = in.get(), g = in.get(), b = in.get();
    if (!in) return {};
    pixels.push_back((std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b));
  }
  return pixels;
}

// How two pictures of that width differ, for a failure's message.
inline std::string first_difference(const std::vector<std::uint32_t>& shown, const std::vector<std::uint32_t>& expected,
                                    std::uint32_t width) {
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < std::min(shown.size(), expected.size()); ++i)
    if (shown[i] != expected[i] && differing++ == 0) first = i;
  if (differing == 0) return fmt::format("{} pixels shown, {} expected", shown.size(), expected.size());
  const std::size_t w = std::max<std::uint32_t>(width, 1);
  return fmt::format("{} pixels shown, {} expected, {} differ; the first at {},{}: {:06x} shown, {:06x} expected",
                     shown.size(), expected.size(), differing, first % w, first / w, shown[first], expected[first]);
}

}  // namespace ov::test
