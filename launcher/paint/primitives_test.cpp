#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "paint/canvas.h"
#include "paint/color.h"
#include "paint/fill.h"
#include "paint/mask.h"
#include "paint/resample.h"
#include "paint/target_state.h"

namespace ov {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Colour, PackedColoursAreRedInTheLowestByte) {
  EXPECT_EQ(rgb(0x5e6b8b), 0xff8b6b5eU);
  EXPECT_EQ(rgb(0xffffff, 238), 0xeeffffffU);
  EXPECT_EQ(rgb(0x10162a, 70), 0x462a1610U);
  EXPECT_EQ(red_of(0x462a1610U), 0x10);
  EXPECT_EQ(alpha_of(0x462a1610U), 70);
}

TEST(Colour, LerpColorTable) {
  struct Case {
    PackedColor a, b;
    float t;
    PackedColor want;
  };
  const Case cases[] = {
      {rgb(0xa9dcf8), rgb(0xc3cadb), 0.82F, rgb(0xbecde0)},
      {rgb(0xa9dcf8), rgb(0x4c6aa3), 0.14F, rgb(0x9cccec)},
      {rgb(0xa9dcf8), rgb(0xffffff), 0.24F, rgb(0xbee4fa)},
      // 127.5 rounds up in colour and alpha alike.
      {rgb(0x000000, 0), rgb(0xffffff, 0), 0.5F, rgb(0x808080, 128)},
      // t = 0 leaves a as it is, whatever b is.
      {rgb(0x123456, 17), rgb(0xfedcba, 200), 0.0F, rgb(0x123456, 17)},
      // t = 1 takes b's colour but alpha goes to opaque, not to b's alpha.
      {rgb(0x123456, 17), rgb(0xfedcba, 0), 1.0F, rgb(0xfedcba)},
      // Past the ends the channels clamp instead of wrapping.
      {rgb(0x10f010), rgb(0xf010f0), 2.0F, rgb(0xff00ff)},
      {rgb(0x10f010, 100), rgb(0xf010f0), -1.0F, rgb(0x00ff00, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lerp_color(c.a, c.b, c.t), c.want) << std::hex << c.a << " " << c.b << " " << c.t;
  }
}

TEST(Canvas, PlacementScalesUniformlyAndCentresRoundingHalvesUp) {
  struct Case {
    std::uint32_t w, h;
    CanvasTransform want;
  };
  const Case cases[] = {
      {860, 540, {1, 0, 0}},    {1920, 1080, {2, 100, 0}}, {861, 540, {1, 1, 0}},
      {430, 270, {0.5F, 0, 0}}, {860, 1000, {1, 0, 230}},
  };
  for (const Case& c : cases) EXPECT_EQ(place_canvas(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Fill, BoxWithoutRadiiFillsExactlyItsRectangle) {
  for (const CanvasTransform t : {CanvasTransform{1, 0, 0}, CanvasTransform{2, 3, 1}}) {
    RgbaImage frame(64, 48);
    fill_path(frame, box_path({0, 0, 0, 0, 5, 4, 10, 7}), solid_paint(rgb(0x336699)), t);
    const std::uint32_t x0 = 5 * t.scale + t.offset_x, x1 = 15 * t.scale + t.offset_x;
    const std::uint32_t y0 = 4 * t.scale + t.offset_y, y1 = 11 * t.scale + t.offset_y;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        const Pixel want = inside ? Pixel{0x33, 0x66, 0x99, 255} : Pixel{0, 0, 0, 0};
        ASSERT_EQ(pixel(frame, x, y), want) << x << "," << y << " at scale " << t.scale;
      }
    }
  }
}

TEST(Fill, TranslucentColourIsPremultipliedAndBlendedSourceOver) {
  RgbaImage frame(4, 4);
  const ShapePath square = box_path({0, 0, 0, 0, 0, 0, 4, 4});
  fill_path(frame, square, solid_paint(rgb(0xffffff, 128)), kPixelTransform);
  EXPECT_EQ(pixel(frame, 1, 1), (Pixel{128, 128, 128, 128}));
  fill_path(frame, square, solid_paint(rgb(0x000000, 255)), kPixelTransform);
  EXPECT_EQ(pixel(frame, 1, 1), (Pixel{0, 0, 0, 255}));
}

TEST(Fill, RoundedCornersLeaveTheCornerPixelsEmpty) {
  RgbaImage frame(40, 40);
  fill_path(frame, box_path({14, 14, 14, 14, 0, 6, 40, 28}), solid_paint(rgb(0xffffff)), kPixelTransform);
  EXPECT_EQ(pixel(frame, 0, 6).a, 0);     // a pill's corner stays outside
  EXPECT_EQ(pixel(frame, 20, 6).a, 255);  // the middle of its top edge is inside
  EXPECT_EQ(pixel(frame, 1, 20).a, 255);  // just inside the half circle's leftmost point
  EXPECT_EQ(pixel(frame, 20, 5).a, 0);
}

TEST(Stroke, HalfTheWidthLiesOutsideAClosedShape) {
  RgbaImage frame(40, 40);
  const ShapePath box = box_path({0, 0, 0, 0, 10, 10, 20, 20});
  stroke_path(frame, kPixelTransform, box, rgb(0x5e6b8b), 6);
  fill_path(frame, box, solid_paint(rgb(0xffffff)), kPixelTransform);
  EXPECT_EQ(pixel(frame, 7, 20), (Pixel{0x5e, 0x6b, 0x8b, 255}));  // 3 units out
  EXPECT_EQ(pixel(frame, 6, 20).a, 0);
  EXPECT_EQ(pixel(frame, 10, 20), (Pixel{255, 255, 255, 255}));  // the fill covers the inner half
}

TEST(Stroke, HairlinesStayFaintlyVisible) {
  RgbaImage frame(20, 20);
  stroke_path(frame, CanvasTransform{0.5F, 0, 0}, *line_path(0, 20.5F, 40, 20.5F), rgb(0x000000), 1);
  const std::uint8_t a = pixel(frame, 10, 10).a;
  EXPECT_GT(a, 0);
  EXPECT_LT(a, 255);
}

TEST(LinePath, IsNoneForCoordinatesThatAreNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(line_path(nan, 0, 1, 1));
  EXPECT_FALSE(line_path(0, 0, inf, 1));
  EXPECT_TRUE(line_path(3, 3, 3, 3));  // a line of length 0 is still a path
}

TEST(Gradient, PadsBeyondItsEndsAndClampsStopPositions) {
  const GradientStop stops[] = {{-0.5F, rgb(0xff0000)}, {1.7F, rgb(0x0000ff)}};
  const Paint paint = linear_gradient(stops, 10, 20);
  const auto& linear = std::get<LinearPaint>(paint);
  EXPECT_EQ(linear.stops[0].position, 0.0F);
  EXPECT_EQ(linear.stops[1].position, 1.0F);

  RgbaImage frame(4, 30);
  fill_path(frame, box_path({0, 0, 0, 0, 0, 0, 4, 30}), paint, kPixelTransform);
  for (std::uint32_t y = 0; y < 10; ++y) EXPECT_EQ(pixel(frame, 1, y), (Pixel{255, 0, 0, 255})) << y;
  for (std::uint32_t y = 20; y < 30; ++y) EXPECT_EQ(pixel(frame, 1, y), (Pixel{0, 0, 255, 255})) << y;
  const Pixel middle = pixel(frame, 1, 15);  // sampled at 15.5: 55 % of the way
  EXPECT_NEAR(middle.r, 115, 2);
  EXPECT_NEAR(middle.b, 140, 2);
}

TEST(Gradient, OneTheRasteriserRefusesBecomesOpaqueWhite) {
  const GradientStop stops[] = {{0, rgb(0xff0000)}, {1, rgb(0x0000ff)}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Paint& paint : {linear_gradient(stops, 5, 5), linear_gradient(stops, nan, 5),
                             linear_gradient(std::span<const GradientStop>{}, 0, 5)}) {
    ASSERT_TRUE(std::holds_alternative<SolidPaint>(paint));
    EXPECT_EQ(std::get<SolidPaint>(paint).colour, 0xffffffffU);
  }
  const float stop_nan[] = {nan};
  EXPECT_EQ(std::get<LinearPaint>(linear_gradient({{{stop_nan[0], rgb(0)}}}, 0, 1)).stops[0].position, 0.0F);
}

TEST(Gradient, RadialRunsFromTheCentreToTheRadius) {
  const GradientStop stops[] = {{0, rgb(0xffffff)}, {1, rgb(0xffffff, 0)}};
  RgbaImage frame(41, 41);
  fill_path(frame, box_path({0, 0, 0, 0, 0, 0, 41, 41}), *radial_paint(20.5F, 20.5F, 15, stops), kPixelTransform);
  EXPECT_GE(pixel(frame, 20, 20).a, 250);
  EXPECT_EQ(pixel(frame, 20, 2).a, 0);  // beyond the radius the last colour continues
  EXPECT_EQ(pixel(frame, 0, 0).a, 0);
  EXPECT_FALSE(radial_paint(0, 0, 0, stops));
}

TEST(ImagePattern, CoversTheShapeAndPadsItsEdges) {
  RgbaImage image(2, 1);
  image.pixels = {255, 0, 0, 255, 0, 0, 255, 255};
  RgbaImage frame(20, 10);
  fill_path(frame, box_path({0, 0, 0, 0, 0, 0, 20, 10}), ImagePaint{&image, 5, 0, 5, 10}, kPixelTransform);
  // Left of the image its left edge continues, right of it its right edge
  // (the bicubic weights, rounded one by one, sum a shade below one).
  const Pixel left = pixel(frame, 0, 5), right = pixel(frame, 19, 5);
  EXPECT_GE(left.r, 253);
  EXPECT_EQ(left.b, 0);
  EXPECT_GE(right.b, 253);
  EXPECT_EQ(right.r, 0);
  EXPECT_GE(pixel(frame, 10, 0).a, 253);
}

// Kernels as image scalers use them, for the check on the resampler's
// weights: the two that never go below zero, and two with a negative lobe
// from one to two pixels out.
constexpr double tent(double x) { return x < 0 ? tent(-x) : x < 1 ? 1 - x : 0; }
constexpr double catmull_rom(double x) {
  if (x < 0) return catmull_rom(-x);
  return x < 1 ? (1.5 * x - 2.5) * x * x + 1 : x < 2 ? ((-0.5 * x + 2.5) * x - 4) * x + 2 : 0;
}
constexpr double mitchell_netravali(double x) {  // B = C = 1/3
  if (x < 0) return mitchell_netravali(-x);
  return x < 1   ? ((7 * x - 12) * x * x + 16.0 / 3) / 6
         : x < 2 ? (((-7.0 / 3 * x + 12) * x - 20) * x + 32.0 / 3) / 6
                 : 0;
}

// The resampler multiplies its weights in pairs of 16-bit halves and sizes
// its sums for weights between 0 and one: a kernel with a negative lobe
// fails the check its build makes on the weights, the shipped one passes.
TEST(Resample, OnlyKernelsWhoseWeightsStayBetweenZeroAndOnePassTheWeightCheck) {
  struct Case {
    const char* name;
    paint_detail::Kernel kernel;
    bool passes;
  };
  constexpr Case cases[] = {
      {"cubic B-spline", paint_detail::bspline, true},
      {"tent", tent, true},
      {"Catmull-Rom", catmull_rom, false},
      {"Mitchell-Netravali", mitchell_netravali, false},
  };
  for (const Case& c : cases) {
    const std::optional<double> out = paint_detail::first_weights_out_of_range(c.kernel);
    EXPECT_EQ(!out, c.passes) << c.name << " fails at " << out.value_or(-1);
  }
}

// Anti-aliased edges that two shapes share stay as soft as under one shape:
// the bottom edge at y 9.5 that the two wide boxes share, and the left edge
// at x 0.5 that the small box shares with the first.
TEST(Mask, UnionOfOverlappingShapesIsNotASum) {
  CoverageMask mask(20, 10);
  const ShapePath shapes[] = {box_path({0, 0, 0, 0, 0.5F, 0, 11.5F, 9.5F}), box_path({0, 0, 0, 0, 8, 0, 12, 9.5F}),
                              box_path({0, 0, 0, 0, 0.5F, 3, 4, 4})};
  fill_mask(mask, shapes, kPixelTransform);
  const std::uint8_t bottom = mask.at(5, 9), left = mask.at(0, 1);  // under the first box alone
  EXPECT_NEAR(bottom, 128, 1);
  EXPECT_NEAR(left, 128, 1);
  for (const std::uint32_t x : {8U, 10U, 11U}) EXPECT_EQ(mask.at(x, 9), bottom) << "shared bottom edge at x " << x;
  EXPECT_EQ(mask.at(15, 9), bottom);
  for (const std::uint32_t y : {3U, 5U, 6U}) EXPECT_EQ(mask.at(0, y), left) << "shared left edge at y " << y;
  EXPECT_EQ(mask.at(10, 5), 255);
  EXPECT_EQ(mask.at(19, 5), 255);
  EXPECT_EQ(mask.at(2, 5), 255);
}

TEST(Mask, BoxBlurSumsTheWindowWithZerosOutsideAndDropsTheRemainder) {
  CoverageMask mask(5, 1);
  mask.values = {255, 0, 0, 0, 100};
  box_blur(mask, 1, 1);
  // Rows first: {85, 85, 0, 33, 33}; the single-row columns then divide again by 3.
  EXPECT_EQ(mask.values, (std::vector<std::uint8_t>{28, 28, 0, 11, 11}));

  CoverageMask square(40, 40);
  square.values.assign(square.values.size(), 255);
  box_blur(square, 5, 3);
  EXPECT_EQ(square.at(20, 20), 255);  // far from the edges nothing changes
  EXPECT_LT(square.at(0, 0), 255);
}

// The blur straight from its definition: every pass sums each row's window,
// then each column's, zeros outside, dropping the remainder.
CoverageMask blurred_by_definition(CoverageMask mask, std::uint32_t r, int passes) {
  const auto w = static_cast<std::int64_t>(mask.width), h = static_cast<std::int64_t>(mask.height);
  const auto window = static_cast<std::int64_t>(2 * r + 1);
  auto at = [&](const std::vector<std::uint8_t>& v, std::int64_t x, std::int64_t y) -> std::int64_t {
    return x < 0 || y < 0 || x >= w || y >= h ? 0 : v[static_cast<std::size_t>(y * w + x)];
  };
  for (int pass = 0; pass < passes; ++pass) {
    for (const bool across : {true, false}) {
      const std::vector<std::uint8_t> before = mask.values;
      for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
          std::int64_t sum = 0;
          for (std::int64_t d = -static_cast<std::int64_t>(r); d <= static_cast<std::int64_t>(r); ++d) {
            sum += across ? at(before, x + d, y) : at(before, x, y + d);
          }
          mask.values[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(sum / window);
        }
      }
    }
  }
  return mask;
}

// Flat runs, hard edges and noise, at sizes that leave rows and columns over
// a group of eight and runs longer than 64 steps, and radii from 1 to one
// whose window sums no longer fit 16 bits.
TEST(Mask, BoxBlurMatchesItsDefinitionAtAnySizeAndRadius) {
  struct Case {
    std::uint32_t width, height, radius;
    int passes;
  };
  const Case cases[] = {{13, 9, 1, 1},   {70, 67, 2, 3},   {131, 21, 5, 3}, {97, 150, 8, 3},
                        {40, 90, 10, 3}, {300, 17, 30, 2}, {9, 300, 130, 1}};
  for (const Case& c : cases) {
    CoverageMask mask(c.width, c.height);
    std::uint32_t seed = c.width * 31 + c.height;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        seed = seed * 1664525U + 1013904223U;
        std::uint8_t v = 0;
        if (x > c.width / 5 && x < c.width * 3 / 4 && y > c.height / 4 && y < c.height * 4 / 5) v = 255;
        if (x % 23 == 7) v = static_cast<std::uint8_t>(y * 3);
        if ((seed >> 24) < 8) v = static_cast<std::uint8_t>(seed >> 16);
        mask.values[std::size_t{y} * c.width + x] = v;
      }
    }
    const CoverageMask want = blurred_by_definition(mask, c.radius, c.passes);
    box_blur(mask, c.radius, c.passes);
    EXPECT_EQ(mask.values, want.values) << c.width << " x " << c.height << " radius " << c.radius;
  }
}

TEST(Mask, LaysItsColourOnlyWhereItIsStrongEnough) {
  struct Case {
    std::uint8_t m;
    std::uint32_t strength;
    std::uint8_t want_alpha;
  };
  const Case cases[] = {{255, 200, 200}, {255, 150, 150}, {7, 200, 0}, {8, 200, 6}, {10, 150, 0}, {11, 150, 6}};
  for (const Case& c : cases) {
    RgbaImage frame(1, 1);
    CoverageMask mask(1, 1);
    mask.values = {c.m};
    lay_mask(frame, mask, c.strength, rgb(0x10162a));
    EXPECT_EQ(pixel(frame, 0, 0).a, c.want_alpha) << int{c.m} << " x " << c.strength;
  }
  RgbaImage white(1, 1);
  white.pixels = {255, 255, 255, 255};
  CoverageMask full(1, 1);
  full.values = {255};
  lay_mask(white, full, 200, rgb(0x10162a));
  // (255 * 55 + 16 * 200) / 255 and so on; the frame stays opaque.
  EXPECT_EQ(pixel(white, 0, 0), (Pixel{67, 72, 87, 255}));
}

TEST(TargetState, HoverAndPressFollowKindAndOnlyIndexedKindsLookAtTheIndex) {
  const PointerTarget none{};
  struct Case {
    PointerTarget hovered, pressed;
    HitKind kind;
    std::uint8_t index;
    TargetState want;
  };
  const Case cases[] = {
      {none, none, HitKind::Start, 0, TargetState::Normal},
      {{HitKind::Start, 0}, none, HitKind::Start, 0, TargetState::Hovered},
      {{HitKind::Start, 0}, {HitKind::Start, 0}, HitKind::Start, 0, TargetState::Pressed},
      {{HitKind::Close, 7}, {HitKind::Close, 3}, HitKind::Close, 0, TargetState::Pressed},
      {{HitKind::Link, 1}, none, HitKind::Link, 2, TargetState::Normal},
      {{HitKind::Link, 2}, {HitKind::Link, 1}, HitKind::Link, 2, TargetState::Hovered},
      {{HitKind::LanguageChip, 1}, {HitKind::LanguageChip, 1}, HitKind::LanguageChip, 1, TargetState::Pressed},
      {none, {HitKind::Start, 0}, HitKind::Start, 0, TargetState::Normal},  // pressed but no longer hovered
      {{HitKind::Retry, 0}, {HitKind::Start, 0}, HitKind::Retry, 0, TargetState::Hovered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_state(c.hovered, c.pressed, c.kind, c.index), c.want)
        << int(c.kind) << "/" << int(c.index) << " hovered " << int(c.hovered.kind) << " pressed "
        << int(c.pressed.kind);
  }
}

}  // namespace
}  // namespace ov
