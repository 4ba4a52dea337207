#include "paint/scene_painter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scene/build_scene.h"

namespace ov {
namespace {

Skin& skin() {
  static Skin s = load_default_skin();
  return s;
}

struct Pixel {
  int r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Pixel opaque(std::uint32_t rrggbb) { return {int(rrggbb >> 16), int((rrggbb >> 8) & 0xff), int(rrggbb & 0xff), 255}; }

bool near(const Pixel& got, const Pixel& want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance && got.a == want.a;
}

// A model, its context and its scene at 860 x 540, painted on demand.
struct Frame {
  UiModel model = new_ui_model(Language::En);
  RgbaImage image{860, 540};

  PaintContext context() const { return paint_context(model); }
  Scene scene() { return build_scene(skin(), context()); }
  const RgbaImage& paint(const Scene& s) {
    paint_scene(skin(), context(), s, image);
    return image;
  }
  const RgbaImage& paint() { return paint(scene()); }
};

TEST(ScenePainter, BlurRadiusIsFiveUnitsRoundedNeverBelowOnePixel) {
  const std::pair<float, std::uint32_t> cases[] = {{1, 5}, {0.5F, 3}, {0.1F, 1}, {0.05F, 1}, {2, 10}, {2.23F, 11}};
  for (const auto& [scale, radius] : cases) EXPECT_EQ(shadow_blur_radius(scale), radius) << scale;
}

TEST(ScenePainter, EveryPixelIsOverwritten) {
  Frame f;
  std::fill(f.image.pixels.begin(), f.image.pixels.end(), std::uint8_t{0x5a});
  const RgbaImage first = f.paint();
  std::fill(f.image.pixels.begin(), f.image.pixels.end(), std::uint8_t{0xa5});
  EXPECT_EQ(f.paint(), first);
}

TEST(ScenePainter, LinuxLookIsOpaqueAndTheWindowsLookTransparentAwayFromTheShapes) {
  Frame f;
  const RgbaImage& linux_frame = f.paint();
  for (std::size_t i = 3; i < linux_frame.pixels.size(); i += 4) ASSERT_EQ(linux_frame.pixels[i], 255) << i / 4;
  f.model.platform = PlatformLook::Windows;
  const RgbaImage& windows_frame = f.paint();
  EXPECT_EQ(pixel(windows_frame, 5, 5), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel(windows_frame, 850, 530), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel(windows_frame, 430, 470), opaque(0xffffff));  // inside the bottom bar, clear of its texts
}

TEST(ScenePainter, BackgroundIsReusedUntilSizeLookOrArtChanges) {
  Frame f;
  const Scene scene = f.scene();
  f.paint(scene);
  BackgroundCache& cache = skin().background;
  ASSERT_EQ(cache.width, 860U);
  ASSERT_EQ(cache.height, 540U);
  const RgbaImage layer = cache.image;
  f.paint(scene);
  EXPECT_EQ(cache.image, layer);  // byte for byte, and not made again:

  // a mark left in the cached layer shows in the next frame only while the
  // layer is reused.
  cache.image.pixels[0] = 1;
  cache.image.pixels[1] = 2;
  EXPECT_EQ(pixel(f.paint(scene), 0, 0).g, 2);

  auto rebuilt = [&](auto change, auto undo) {
    cache.image.pixels[1] = 2;
    change();
    paint_scene(skin(), f.context(), scene, f.image);
    const bool made_again = pixel(f.image, 0, 0).g != 2;
    undo();
    return made_again;
  };
  EXPECT_TRUE(rebuilt([&] { ++skin().art_generation; }, [] {}));
  EXPECT_TRUE(
      rebuilt([&] { f.model.platform = PlatformLook::Windows; }, [&] { f.model.platform = PlatformLook::Linux; }));
  EXPECT_TRUE(rebuilt([&] { f.image = RgbaImage(860, 541); }, [&] { f.image = RgbaImage(860, 540); }));
  EXPECT_EQ(cache.height, 541U);
}

// The cached background holds the art scaled, so the decoded art is freed
// while it can be decoded again; a new background decodes it anew and looks
// the same. Art the window hands over has nothing to decode it again from
// and stays.
TEST(ScenePainter, DecodedArtIsFreedOnceTheBackgroundHoldsItAndComesBackForANewOne) {
  Skin own = load_default_skin();
  const UiModel model = new_ui_model(Language::En);
  const PaintContext context = paint_context(model);
  const Scene scene = build_scene(own, context);
  RgbaImage frame(860, 540);
  paint_scene(own, context, scene, frame);
  EXPECT_TRUE(own.art.empty());
  for (const auto& [w, h] : {std::pair{861U, 540U}, std::pair{860U, 540U}}) {
    RgbaImage resized(w, h), once(w, h);
    paint_scene(own, context, scene, resized);
    Skin fresh = load_default_skin();
    paint_scene_once(fresh, context, scene, once);
    EXPECT_EQ(resized, once) << w;
  }
  own.art = RgbaImage(2, 2);
  ++own.art_generation;
  paint_scene(own, context, scene, frame);
  EXPECT_EQ(own.art.width, 2U);
}

// Row 421 of an 860 x 540 frame samples the Start face's gradient at 0.38,
// left of the highlight and above the label.
TEST(ScenePainter, StartFaceFollowsItsStateTable) {
  struct Case {
    const char* name;
    bool enabled;
    HitKind hovered, pressed;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"enabled", true, HitKind::None, HitKind::None, 0x9fc8f6},
      {"hovered", true, HitKind::Start, HitKind::None, 0xb6d5f8},
      {"pressed", true, HitKind::Start, HitKind::Start, 0x93bbea},
      {"disabled", false, HitKind::None, HitKind::None, 0xbdcae0},
      {"disabled under the pointer", false, HitKind::Start, HitKind::Start, 0xbdcae0},
      {"pressed elsewhere", true, HitKind::Start, HitKind::Retry, 0xb6d5f8},
  };
  for (const Case& c : cases) {
    Frame f;
    f.model.hovered = {c.hovered, 0};
    f.model.pressed = {c.pressed, 0};
    Scene scene = f.scene();
    scene.start_enabled = c.enabled;
    const Pixel got = pixel(f.paint(scene), 650, 421);
    EXPECT_TRUE(near(got, opaque(c.want), 2)) << c.name << ": " << got;
  }
}

TEST(ScenePainter, ProgressBarIsAtLeastElevenUnitsAndSpansItsTrack) {
  struct Case {
    float progress;
    std::uint32_t x;
    bool bar;
  };
  const Case cases[] = {{0, 157, false}, {0.01F, 157, true}, {0.01F, 170, false}, {1, 590, true}, {0.5F, 380, false}};
  for (const Case& c : cases) {
    Frame f;
    Scene scene = f.scene();
    scene.message.progress = c.progress;
    const Pixel got = pixel(f.paint(scene), c.x, 487);
    if (c.bar) {
      EXPECT_NE(got, opaque(0xdfe5f1)) << c.progress << " at " << c.x;
      EXPECT_GT(got.b, 230) << c.progress << " at " << c.x;
    } else {
      EXPECT_EQ(got, opaque(0xdfe5f1)) << c.progress << " at " << c.x;
    }
  }
}

TEST(ScenePainter, OverlayRowsShowTheHoverFillOnlyWhenEnabled) {
  Frame f;
  f.model.overlay = OverlayLevel::Settings;
  Scene scene = f.scene();
  ASSERT_TRUE(scene.overlay);
  OverlayRow& repair = scene.overlay->rows[0];
  ASSERT_EQ(repair.kind, HitKind::Repair);
  const std::uint32_t x = static_cast<std::uint32_t>(repair.box.x + repair.box.width - 20);
  const std::uint32_t y = static_cast<std::uint32_t>(repair.box.y + 4);
  f.model.hovered = {HitKind::Repair, 0};
  repair.enabled = true;
  EXPECT_EQ(pixel(f.paint(scene), x, y), opaque(0xeef3fb));
  repair.enabled = false;
  EXPECT_EQ(pixel(f.paint(scene), x, y), opaque(0xffffff));
}

TEST(ScenePainter, AnActiveButtonLooksTheSameHoveredOrNot) {
  Frame f;
  f.model.overlay = OverlayLevel::Settings;
  const Scene scene = f.scene();
  const RgbaImage still = f.paint(scene);
  f.model.hovered = {HitKind::Settings, 0};
  EXPECT_EQ(f.paint(scene), still);
  f.model.pressed = {HitKind::Settings, 0};
  EXPECT_NE(f.paint(scene), still);
}

TEST(ScenePainter, FadeUnderTheNewsShowsOnlyWhileMoreNewsIsBelow) {
  Frame f;
  Scene scene = f.scene();
  auto news = std::make_shared<NewsLayout>();
  news->content_height = 400;
  scene.news = news;
  scene.scrollbar = Scrollbar{{2.5F, 2.5F, 2.5F, 2.5F, 774, 100, 5, 184}, {2.5F, 2.5F, 2.5F, 2.5F, 774, 100, 5, 40}};
  scene.news_scroll = 0;
  const Pixel faded = pixel(f.paint(scene), 600, 288);
  scene.news_scroll = 212;
  const Pixel plain = pixel(f.paint(scene), 600, 288);
  // The card is white over the art; the fade whitens it further.
  EXPECT_NE(faded, plain);
  EXPECT_GE(faded.r, plain.r);
  EXPECT_GE(faded.g, plain.g);
}

bool white(const Pixel& p) { return p.r >= 250 && p.g >= 250 && p.b >= 250 && p.a == 255; }

// The first and the last white pixel of a row (or of a column), -1 for none.
std::pair<long, long> white_ends(const RgbaImage& image, bool row, std::uint32_t at) {
  const std::uint32_t n = row ? image.width : image.height;
  long first = -1, last = -1;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (white(row ? pixel(image, i, at) : pixel(image, at, i))) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

// The white of the window shapes begins at the first pixel wholly past an
// edge at e (pixels) and ends at the last pixel wholly before one.
bool starts_at(long got, float e) { return got >= std::floor(e) && got <= std::ceil(e); }
bool ends_at(long got, float e) { return got >= std::floor(e) - 1 && got <= std::ceil(e) - 1; }

TEST(ScenePainter, ScalesIntoAnyFrameSize) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, {1920u, 1080u}, {861u, 540u}, {300u, 900u}, {1000u, 700u}}) {
    Frame f;
    f.image = RgbaImage(w, h);
    f.paint();
    ASSERT_EQ(f.image.pixels.size(), std::size_t{w} * h * 4);
    if (w == 1) continue;  // painted, with nothing to see
    const CanvasTransform t = place_canvas(w, h);
    auto x = [&t](float canvas_x) { return canvas_x * t.scale + t.offset_x; };
    auto y = [&t](float canvas_y) { return canvas_y * t.scale + t.offset_y; };
    // Between its outline and the art, the main panel is white: on its
    // straight sides from x 36 to 43 and 817 to 824 (row 230), from y 34
    // down (column 430); below the bottom bar's texts the bar is white down
    // to its edge at y 514.
    const auto [left, right] = white_ends(f.image, true, static_cast<std::uint32_t>(y(230)));
    const auto [top, bottom] = white_ends(f.image, false, static_cast<std::uint32_t>(x(430)));
    EXPECT_TRUE(starts_at(left, x(36))) << w << "x" << h << ": " << left << " for " << x(36);
    EXPECT_TRUE(ends_at(right, x(824))) << w << "x" << h << ": " << right << " for " << x(824);
    EXPECT_TRUE(starts_at(top, y(34))) << w << "x" << h << ": " << top << " for " << y(34);
    EXPECT_TRUE(ends_at(bottom, y(514))) << w << "x" << h << ": " << bottom << " for " << y(514);
  }
}

}  // namespace
}  // namespace ov
