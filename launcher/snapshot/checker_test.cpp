/*
 * Checks the checkerboard blend on opaque, transparent and partly covered pixels, the refusal of
 * unusable images, and the companion's file name. Expected colours are worked out by hand from the
 * square a pixel lies in and its alpha.
 */
#include "snapshot/checker.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ov {
namespace {

void set_pixel(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> rgba) {
  for (std::size_t c = 0; c < 4; ++c) image.row(y)[x * 4 + c] = rgba[c];
}

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto row = image.row(y);
  return {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
}

TEST(CheckerComposite, OpaqueImagesComeBackUnchanged) {
  RgbaImage image(40, 20);
  // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3; the changing values would expose
  // swapped channels or shifted rows.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  // Alpha 255 leaves the grey a weight of 0, which is why the output must equal the input.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  const auto out = checker_composite(image);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, image);
}

TEST(CheckerComposite, SeeThroughPixelsShowTheSquares) {
  RgbaImage image(40, 40);                      // fully transparent
  set_pixel(image, 20, 20, {100, 50, 0, 128});  // premultiplied, half covered
  set_pixel(image, 1, 17, {255, 255, 255, 1});  // a bright channel would pass 255
  const auto out = checker_composite(image);
  ASSERT_TRUE(out.has_value());
  using Px = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(*out, 0, 0), (Px{184, 184, 184, 255}));
  // 15 is the last pixel of the first square and 16 the first of the next, so these points pin the
  // edge on both axes.
  EXPECT_EQ(pixel(*out, 15, 15), (Px{184, 184, 184, 255}));
  EXPECT_EQ(pixel(*out, 16, 0), (Px{136, 136, 136, 255}));
  EXPECT_EQ(pixel(*out, 0, 16), (Px{136, 136, 136, 255}));
  EXPECT_EQ(pixel(*out, 32, 32), (Px{184, 184, 184, 255}));
  EXPECT_EQ(pixel(*out, 32, 16), (Px{136, 136, 136, 255}));
  // (20, 20) lies in square (1, 1): light. 100 + 127 * 184 / 255 = 100 + 91.
  EXPECT_EQ(pixel(*out, 20, 20), (Px{191, 141, 91, 255}));
  // Square (0, 1) is dark: 255 + 254 * 136 / 255 = 255 + 135 = 390, held at 255.
  EXPECT_EQ(pixel(*out, 1, 17), (Px{255, 255, 255, 255}));
}

TEST(CheckerComposite, RefusesImagesItCannotRead) {
  EXPECT_FALSE(checker_composite(RgbaImage()).has_value());
  RgbaImage short_buffer(4, 4);
  // A 4 x 4 image needs 64 bytes, so 10 fails the size check before a row is read.
  short_buffer.pixels.resize(10);
  EXPECT_FALSE(checker_composite(short_buffer).has_value());
}

TEST(CheckerPath, CompanionSitsBesideTheSnapshot) {
  struct Case {
    std::string snapshot;
    std::string companion;
  };
  // Only the last extension is replaced, whatever its case; a dot in a directory name is left
  // alone, and a name without an extension just gains the ending.
  const std::vector<Case> cases{
      {"shot.png", "shot.checker.png"},
      {"a.b.png", "a.b.checker.png"},
      {"/tmp/out/shot.png", "/tmp/out/shot.checker.png"},
      {"dir.d/shot", "dir.d/shot.checker.png"},
      {"./shot.PNG", "./shot.checker.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(checker_path(c.snapshot), std::filesystem::path(c.companion)) << c.snapshot;
}

}  // namespace
}  // namespace ov
