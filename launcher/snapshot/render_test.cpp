/*
 * Checks snapshot sizes, the rendering of each demo state, agreement with the window's own
 * painting, the stored reference images and the PNG writer. Models come from preview_model and
 * images from render_scene, so a change to demo data, skin, scene building or painting can make
 * these tests fail. The golden test is steered by two environment variables, one locating the
 * source tree and one switching from comparing to rewriting. The file-writing test at the end
 * works in its own temporary folder, which it clears before and after.
 */
#include "snapshot/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "paint/scene_painter.h"
#include "png_read_for_test.h"
#include "scene/build_scene.h"
#include "snapshot/png_writer.h"
#include "snapshot/preview.h"

namespace ov {
namespace {

TEST(SnapshotSize, IsTheCanvasTimesTheScaleRounded) {
  // Comparisons with NaN are false, so the size calculation has to test for "not greater than 0"
  // to turn it into 0; a test for "0 or less" would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, SnapshotSize> cases[] = {
      {1, {860, 540}},   {0.5F, {430, 270}}, {1.25F, {1075, 675}},
      {4, {3440, 2160}}, {0.0005F, {0, 0}},  // 0.43 and 0.27 both round to 0
      {0.001F, {1, 1}},                      // 0.86 and 0.54 round up
      {0, {0, 0}},       {-1, {0, 0}},       {nan, {0, 0}},
  };
  for (const auto& [scale, want] : cases) EXPECT_EQ(snapshot_size(scale), want) << scale;
}

TEST(RenderScene, NoImageForAScaleWithoutPixels) {
  Skin skin = load_default_skin();
  const UiModel model = *preview_model("ready", Language::En, PlatformLook::Linux);
  EXPECT_FALSE(render_scene(skin, model, 0));
  EXPECT_FALSE(render_scene(skin, model, -2));
  // An infinite scale gives an infinite side, which exceeds the largest one allowed and so counts
  // as 0. The refusal comes before an image is allocated.
  EXPECT_FALSE(render_scene(skin, model, std::numeric_limits<float>::infinity()));
}

// Renders 114 images: 3 scales, 2 languages and 19 states. They share one skin, so whatever a
// render leaves in it is present for the next.
TEST(RenderScene, EveryPreviewStateAtEveryReviewScaleInBothLanguages) {
  Skin skin = load_default_skin();
  for (const float scale : {0.5F, 1.0F, 1.25F}) {
    const SnapshotSize size = snapshot_size(scale);
    for (const Language language : {Language::En, Language::PtBr}) {
      for (const std::string_view name : kPreviewStates) {
        const auto model = preview_model(name, language, PlatformLook::Linux);
        ASSERT_TRUE(model) << name;
        const std::optional<RgbaImage> image = render_scene(skin, *model, scale);
        ASSERT_TRUE(image) << name << " at " << scale;
        EXPECT_EQ(image->width, size.width);
        EXPECT_EQ(image->height, size.height);
        // The Linux look is opaque everywhere.
        for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255) << name;
      }
    }
  }
}

TEST(RenderScene, SameModelSkinAndScaleGiveTheSameBytes) {
  Skin first = load_default_skin(), second = load_default_skin();
  const UiModel model = *preview_model("settings", Language::PtBr, PlatformLook::Windows);
  const auto a = render_scene(first, model, 1.25F);
  // Rendering again with the used skin shows whether the first pass left something behind that
  // alters the result; the render with the second skin shows whether the result depends on one
  // particular loaded skin.
  const auto again = render_scene(first, model, 1.25F);
  const auto b = render_scene(second, model, 1.25F);
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *again);
}

// A snapshot paints its background straight into the image; the window
// paints over a copy of the cached one. Both must show the same pixels, with
// the cache made afresh and reused, in either look.
TEST(RenderScene, ASnapshotIsTheWindowsFrameOfTheSameModel) {
  Skin skin = load_default_skin();
  for (const PlatformLook look : {PlatformLook::Linux, PlatformLook::Windows}) {
    for (const std::string_view name : {"ready", "settings"}) {
      const UiModel model = *preview_model(name, Language::En, look);
      const std::optional<RgbaImage> shot = render_scene(skin, model, 1.25F);
      ASSERT_TRUE(shot) << name;
      const PaintContext context = paint_context(model);
      // The cold pass has to come first: it fills the emptied cache with a background of this look
      // and size, which the second pass then reuses.
      for (const bool cold : {true, false}) {
        if (cold) skin.background = BackgroundCache{};
        RgbaImage frame(shot->width, shot->height);
        paint_scene(skin, context, build_scene(skin, context), frame);
        EXPECT_TRUE(frame == *shot) << name << (cold ? " over a new cache" : " over the kept cache");
      }
    }
  }
}

// A handful of reviewed snapshots, compared pixel for pixel. After a change
// to the look, regenerate them with
//   OV_UPDATE_GOLDEN=1 <build>/launcher/snapshot/snapshot_paint_test --gtest_filter='Golden*'
// then look at every file in launcher/snapshot/golden/ before committing.
struct Golden {
  // File name inside golden_dir().
  const char* file;
  const char* state;
  Language language;
  PlatformLook platform;
  float scale;
};

// A new entry needs its image as well: the test fails with "missing golden" until the file has
// been written in update mode.
const Golden kGoldens[] = {
    {"ready-en.png", "ready", Language::En, PlatformLook::Linux, 1},
    {"first-install-pt-BR.png", "first-install", Language::PtBr, PlatformLook::Linux, 1},
    {"settings-en.png", "settings", Language::En, PlatformLook::Linux, 1},
    {"uninstall-pt-BR-windows.png", "uninstall", Language::PtBr, PlatformLook::Windows, 1},
    {"update-failed-en-half.png", "update-failed", Language::En, PlatformLook::Linux, 0.5F},
};

// Without OV_SOURCE_DIR the path is relative to the working directory, so the test then has to be
// started from the root of the source tree.
std::filesystem::path golden_dir() {
  const char* source = std::getenv("OV_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "launcher/snapshot/golden";
}

TEST(Golden, ReviewedSnapshotsArePaintedExactlyAgain) {
  // Only the presence of the variable counts, so setting it to 0 also turns updating on.
  const bool update = std::getenv("OV_UPDATE_GOLDEN") != nullptr;
  Skin skin = load_default_skin();
  for (const Golden& g : kGoldens) {
    const auto model = preview_model(g.state, g.language, g.platform);
    ASSERT_TRUE(model) << g.state;
    const std::optional<RgbaImage> image = render_scene(skin, *model, g.scale);
    ASSERT_TRUE(image);
    const auto encoded = encode_png(*image);
    ASSERT_TRUE(encoded);
    const std::filesystem::path path = golden_dir() / g.file;
    if (update) {
      ASSERT_TRUE(write_snapshot_png(*image, path)) << path;
      // Nothing is compared in update mode; a pass then says only that the files were written.
      continue;
    }
    const std::optional<RgbaImage> want = test::read_png_file(path);
    ASSERT_TRUE(want) << "missing golden " << path;
    // The new image goes through the encoder and decoder too, because the file holds
    // unpremultiplied colours and the painted image premultiplied ones. Comparing the painted
    // pixels directly would differ wherever a pixel is partly transparent. Comparing decoded
    // pixels, not file bytes, also leaves differences in compression out of account.
    const std::optional<RgbaImage> got = test::read_png(*encoded);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *want) << g.file << " no longer matches; see the comment above to regenerate";
  }
}

TEST(PngWriter, KeepsOpaqueAndClearPixelsAndUnpremultipliesTheRest) {
  RgbaImage image(3, 1);
  // Three premultiplied pixels: opaque, clear and half transparent. For the last, 64 * 255 / 128
  // is 127.5 and 32 * 255 / 128 is 63.75, which round to the 128 and 64 expected below.
  image.pixels = {10, 20, 30, 255, 0, 0, 0, 0, 64, 32, 0, 128};
  const auto encoded = encode_png(image);
  ASSERT_TRUE(encoded);
  const std::optional<RgbaImage> back = test::read_png(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3U);
  EXPECT_EQ(back->pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 0, 0, 0, 0, 128, 64, 0, 128}));
}

TEST(PngWriter, ReportsWhyTheFileCannotBeWritten) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ov-png-writer-test";
  std::filesystem::remove_all(dir);
  // A folder under the output's name makes opening the file for writing fail.
  std::filesystem::create_directories(dir / "taken");
  const RgbaImage image(2, 2);
  const auto missing = write_snapshot_png(image, dir / "no-such-folder" / "x.png");
  EXPECT_EQ(encode_error_message(missing), "No such file or directory (os error 2)");
  EXPECT_EQ(encode_error_message(write_snapshot_png(image, dir / "taken")), "Is a directory (os error 21)");
  // No message means that the write succeeded.
  EXPECT_EQ(encode_error_message(write_snapshot_png(image, dir / "ok.png")), std::nullopt);
  // Replacing a longer file leaves no old bytes behind.
  { std::ofstream(dir / "ok.png", std::ios::binary) << std::string(100000, 'x'); }
  ASSERT_TRUE(write_snapshot_png(image, dir / "ok.png"));
  EXPECT_TRUE(test::read_png_file(dir / "ok.png"));
  // The old content was 100000 bytes and a 2 x 2 image needs far fewer than 1000. The size is
  // checked besides decoding, since a reader may stop at the end of the image and not notice
  // leftover bytes.
  EXPECT_LT(std::filesystem::file_size(dir / "ok.png"), 1000U);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ov
