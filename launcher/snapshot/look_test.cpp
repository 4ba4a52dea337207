// The look is kept: every demo state, in both languages and both looks, at
// scale 1 and 2, painted as the launcher paints it now and painted over the
// background layer as it was made before its effects were made cheaper (the
// reference library keeps that code), differ by rounding only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "paint/reference/reference_background.h"
#include "paint/resample.h"
#include "paint/scene_painter.h"
#include "scene/build_scene.h"
#include "snapshot/preview.h"
#include "snapshot/render.h"

namespace ov {
namespace {

// Rounding, not a change of look: at most one pixel in a thousand differs by
// more than 8 levels in a channel, and none by more than 32.
constexpr int kRoundingLevels = 8;
constexpr int kLargestLevels = 32;
constexpr double kMostPixelsPastRounding = 0.001;

struct Difference {
  std::size_t past_rounding = 0;  // pixels with a channel more than 8 levels off
  int largest = 0;                // levels, over every channel
  std::size_t first_x = 0, first_y = 0;
};

Difference difference(const RgbaImage& a, const RgbaImage& b) {
  Difference d;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    int worst = 0;
    for (std::size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.pixels[i + c] - b.pixels[i + c]));
    if (worst > kRoundingLevels && d.past_rounding++ == 0) {
      d.first_x = (i / 4) % a.width;
      d.first_y = (i / 4) / a.width;
    }
    d.largest = std::max(d.largest, worst);
  }
  return d;
}

// The frame of the model painted over the reference layer: the window's way
// of painting a frame over a cached background, with the old layer cached.
RgbaImage over_reference(Skin& skin, const RgbaImage& layer, const UiModel& model) {
  const PaintContext context = paint_context(model);
  skin.background = BackgroundCache{layer, layer.width, layer.height, static_cast<std::uint8_t>(context.platform),
                                    skin.art_generation};
  RgbaImage frame(layer.width, layer.height);
  paint_scene(skin, context, build_scene(skin, context), frame);
  return frame;
}

TEST(TheLook, IsKeptWithinRoundingInEveryStateLanguageLookAndScale) {
  Skin now = load_default_skin(), before = load_default_skin();
  for (const float scale : {1.0F, 2.0F}) {
    const SnapshotSize size = snapshot_size(scale);
    for (const PlatformLook look : {PlatformLook::Linux, PlatformLook::Windows}) {
      const RgbaImage layer = reference::background_layer(before, size.width, size.height, look == PlatformLook::Linux);
      for (const Language language : {Language::En, Language::PtBr}) {
        for (const std::string_view name : kPreviewStates) {
          const UiModel model = *preview_model(name, language, look);
          const std::optional<RgbaImage> shot = render_scene(now, model, scale);
          ASSERT_TRUE(shot) << name;
          const Difference d = difference(*shot, over_reference(before, layer, model));
          const std::string where = std::string(name) + " at scale " + std::to_string(scale) +
                                    (language == Language::En ? " in English" : " in Portuguese") +
                                    (look == PlatformLook::Linux ? ", Linux look" : ", Windows look");
          EXPECT_LE(d.largest, kLargestLevels) << where;
          EXPECT_LE(static_cast<double>(d.past_rounding),
                    kMostPixelsPastRounding * static_cast<double>(size.width) * size.height)
              << where << ": first at " << d.first_x << ", " << d.first_y;
        }
      }
    }
  }
}

// The art and the mascot go through the same resampling, whose passes now
// work on several channels at once: the same integers, so the same bytes, at
// the scales and places the window draws them and at odd ones.
TEST(TheLook, PatternsResampleToTheSameBytes) {
  const Skin skin = load_default_skin();
  using paint_detail::ImagePlacement;
  struct Case {
    const RgbaImage* image;
    ImagePlacement placement;
    std::int64_t x0, y0;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {&skin.art, {1.209375, 1.209375, 43, 36.29}, 43, 41, 774, 382},          // the art at scale 1
      {&skin.art, {2.41875, 2.41875, 86, 72.58}, 80, 78, 1561, 780},           // at scale 2
      {&skin.mascot, {0.5904762, 0.5891473, 795.0, 375.0}, 795, 375, 74, 45},  // the mascot, smaller
      {&skin.mascot, {0.37, 1.9, -3.25, 7.5}, -9, 0, 101, 263},                // past the edges, odd scales
      {&skin.art, {0.011, 0.013, 0.5, 0.25}, 0, 0, 9, 7},                      // far smaller than a pixel
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paint_detail::resample_bicubic(*c.image, c.placement, c.x0, c.y0, c.width, c.height),
              reference::resample_bicubic(*c.image, c.placement, c.x0, c.y0, c.width, c.height))
        << c.width << " x " << c.height;
  }
}

}  // namespace
}  // namespace ov
