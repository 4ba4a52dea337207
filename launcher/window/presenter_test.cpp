/*
 * Checks the presenter against a fake surface that keeps its pixels in a vector and can refuse a
 * resize or a present. The frame tests compare exact words, the sizes that were set and the number
 * of presents, including what happens after a refused step. The icon tests scale a plain mascot of
 * one colour, so that the expected rows, alpha and colour can be worked out by hand.
 */
#include "window/presenter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ov {
namespace {

// Records what the presenter asks of its surface; each step can be made to
// fail.
class FakeSurface final : public FrameSurface {
 public:
  std::vector<PixelSize> sizes_set;
  std::vector<std::uint32_t> pixels;
  int presents = 0;
  bool fail_size = false;
  bool fail_present = false;

  ov::expected<void, ShellError> set_size(PixelSize size) override {
    // Refuses before recording, so sizes_set lists only the resizes that went through.
    if (fail_size) return ov::unexpected(ShellError::refused("no size"));
    sizes_set.push_back(size);
    // The filler has a non-zero top byte, which a presented pixel never has, so a pixel left
    // unwritten cannot pass for a painted one.
    pixels.assign(std::size_t{size.width} * size.height, 0xdeadbeef);
    return {};
  }
  // Hands out the vector as it stands, so a test can shrink `pixels` to play a surface whose
  // buffer is too small.
  ov::expected<std::span<std::uint32_t>, ShellError> buffer() override { return std::span(pixels); }
  ov::expected<void, ShellError> present() override {
    if (fail_present) return ov::unexpected(ShellError::refused("no present"));
    ++presents;
    return {};
  }
};

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image(w, h);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), &image.pixels[i]);
  return image;
}

TEST(PresentFrame, WritesPremultipliedChannelsAsXrgbAndDropsAlpha) {
  auto surface = std::make_unique<FakeSurface>();
  // Taken before the pointer moves into the presenter. The object itself stays where it is, so the
  // reference holds as long as the presenter lives.
  FakeSurface& fake = *surface;
  Presenter presenter{std::move(surface), {}};
  RgbaImage frame = filled(3, 2, {10, 20, 30, 128});
  frame.pixels[4 * 5 + 0] = 255;  // last pixel: white, opaque
  frame.pixels[4 * 5 + 1] = 255;
  frame.pixels[4 * 5 + 2] = 255;
  frame.pixels[4 * 5 + 3] = 255;
  ASSERT_TRUE(present_frame(presenter, frame));
  // 10, 20, 30 are 0x0A, 0x14, 0x1E: the alpha of 128 is gone and the channels were not divided by
  // it.
  EXPECT_EQ(fake.pixels[0], 0x000A141Eu);
  EXPECT_EQ(fake.pixels[4], 0x000A141Eu);
  EXPECT_EQ(fake.pixels[5], 0x00FFFFFFu);
  EXPECT_EQ(fake.presents, 1);
}

TEST(PresentFrame, ResizesTheSurfaceOnlyWhenTheFrameSizeChanges) {
  auto surface = std::make_unique<FakeSurface>();
  FakeSurface& fake = *surface;
  Presenter presenter{std::move(surface), {}};
  ASSERT_TRUE(present_frame(presenter, filled(4, 4, {1, 2, 3, 255})));
  ASSERT_TRUE(present_frame(presenter, filled(4, 4, {1, 2, 3, 255})));
  EXPECT_EQ(fake.sizes_set, (std::vector<PixelSize>{{4, 4}}));
  // The new size is set before the buffer is filled, so all of it is painted.
  ASSERT_TRUE(present_frame(presenter, filled(5, 2, {0, 0, 9, 255})));
  EXPECT_EQ(fake.sizes_set, (std::vector<PixelSize>{{4, 4}, {5, 2}}));
  // 5 x 2 gives ten words, and red 0, green 0, blue 9 make each of them 9.
  EXPECT_EQ(fake.pixels, std::vector<std::uint32_t>(10, 9));
  EXPECT_EQ(presenter.last_size, (PixelSize{5, 2}));
}

TEST(PresentFrame, AFailedStepIsReturnedAndAFailedResizeIsTriedAgain) {
  auto surface = std::make_unique<FakeSurface>();
  FakeSurface& fake = *surface;
  Presenter presenter{std::move(surface), {}};
  fake.fail_size = true;
  EXPECT_EQ(present_frame(presenter, filled(2, 2, {0, 0, 0, 255})).error(), ShellError::refused("no size"));
  EXPECT_EQ(presenter.last_size, (PixelSize{0, 0}));
  EXPECT_EQ(fake.presents, 0);
  fake.fail_size = false;
  fake.fail_present = true;
  EXPECT_EQ(present_frame(presenter, filled(2, 2, {0, 0, 0, 255})).error(), ShellError::refused("no present"));
  // One entry from two calls: the refused resize left last_size at 0 x 0, so the second call set
  // the size before its present failed.
  EXPECT_EQ(fake.sizes_set.size(), 1u);
}

// Painted straight into the surface's buffer, a frame shows as the same
// frame painted apart and copied in: every pixel, whatever its bytes.
TEST(PaintAndPresent, PaintsIntoTheSurfaceWhatPresentFrameWouldShow) {
  RgbaImage frame(7, 3);
  // The bytes need not be valid premultiplied colour: the second pixel is 159, 196, 233 with alpha
  // 14. Both paths must still agree on it.
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
  auto copied = std::make_unique<FakeSurface>();
  FakeSurface& copy = *copied;
  Presenter by_copy{std::move(copied), {}};
  ASSERT_TRUE(present_frame(by_copy, frame));
  auto painted = std::make_unique<FakeSurface>();
  FakeSurface& fake = *painted;
  Presenter in_place{std::move(painted), {}};
  const std::uint8_t* written = nullptr;
  ASSERT_TRUE(paint_and_present(in_place, {7, 3}, [&](RgbaView view) {
    // A failed ASSERT here leaves only the lambda, so `written` would stay null and the pointer
    // check after the call would fail too.
    ASSERT_EQ(view.width, 7u);
    ASSERT_EQ(view.height, 3u);
    ASSERT_EQ(view.pixels.size(), frame.pixels.size());
    std::copy(frame.pixels.begin(), frame.pixels.end(), view.pixels.begin());
    written = view.pixels.data();
  }));
  // Equal addresses show that the painter wrote into the surface's own memory, with no frame in
  // between.
  EXPECT_EQ(written, reinterpret_cast<const std::uint8_t*>(fake.pixels.data()));
  EXPECT_EQ(fake.pixels, copy.pixels);
  EXPECT_EQ(fake.sizes_set, (std::vector<PixelSize>{{7, 3}}));
  EXPECT_EQ(fake.presents, 1);
}

TEST(PaintAndPresent, NothingIsPaintedWithoutASurfaceOfThatSize) {
  auto surface = std::make_unique<FakeSurface>();
  FakeSurface& fake = *surface;
  Presenter presenter{std::move(surface), {}};
  int paints = 0;
  const auto paint = [&](RgbaView) { ++paints; };
  fake.fail_size = true;
  EXPECT_EQ(paint_and_present(presenter, {2, 2}, paint).error(), ShellError::refused("no size"));
  EXPECT_EQ(presenter.last_size, (PixelSize{0, 0}));
  fake.fail_size = false;
  // The refused size was not remembered, so this call sets it, paints once and presents once.
  ASSERT_TRUE(paint_and_present(presenter, {2, 2}, paint));
  // A surface whose buffer came out smaller than the frame is never written
  // past its end.
  fake.pixels.resize(3);
  // The size is unchanged, so set_size is not called and the buffer stays at 3 words where 4 are
  // needed. The call fails before painting, which leaves both counters at 1.
  EXPECT_FALSE(paint_and_present(presenter, {2, 2}, paint));
  EXPECT_EQ(paints, 1);
  EXPECT_EQ(fake.presents, 1);
}

TEST(WindowIcon, FitsTheMascotAcrossTheWidthAndCentresItVertically) {
  RgbaImage mascot = filled(210, 129, {200, 100, 50, 255});
  const auto icon = make_window_icon(mascot);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->size(), 16384u);
  auto alpha = [&](int x, int y) { return (*icon)[(y * 64 + x) * 4 + 3]; };
  int first = -1, last = -1;
  for (int y = 0; y < 64; ++y)
    if (alpha(32, y) != 0) {
      // Rows are scanned downwards, so `first` is set once and `last` ends at the lowest row with
      // any alpha.
      if (first < 0) first = y;
      last = y;
    }
  // 129 * 64 / 210 = 39.3 rows, starting 12.3 rows down.
  EXPECT_EQ(first, 12);
  // The mascot ends at 12.34 + 39.31 = 51.66, so row 51 is partly covered and row 52 not at all.
  EXPECT_EQ(last, 51);
  EXPECT_EQ(alpha(0, 32), 255);
  EXPECT_EQ(alpha(63, 32), 255);
  // Opaque pixels keep their colour; the partly covered edge row is made
  // straight again, so its colour matches the mascot's.
  EXPECT_EQ((*icon)[(32 * 64 + 10) * 4 + 0], 200);
  const std::uint8_t* edge = &(*icon)[(12 * 64 + 10) * 4];
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  // Coverage 0.657 makes red 131 and alpha 168, and dividing them gives 199. Rounding to bytes
  // before the division is why a small difference is allowed.
  EXPECT_NEAR(edge[0], 200, 2);
  EXPECT_NEAR(edge[1], 100, 2);
  // Row 2 lies above the mascot and keeps the zeros the icon was filled with.
  EXPECT_EQ((*icon)[(2 * 64 + 10) * 4 + 0], 0);
}

TEST(WindowIcon, AnEmptyMascotGivesNoIconAndTheSpecGoesWithout) {
  EXPECT_FALSE(make_window_icon(RgbaImage{}));
  const WindowSpec desc = launcher_window_spec(std::nullopt);
  EXPECT_EQ(desc.title, "Orvalis");
  EXPECT_EQ(desc.inner_size, (PixelSize{860, 540}));
  EXPECT_FALSE(desc.resizable);
  EXPECT_FALSE(desc.decorations);
  EXPECT_EQ(desc.icon_size, 0u);
  EXPECT_EQ(desc.x11_class, "ovclient");
  EXPECT_EQ(desc.x11_instance, "ovclient");
  EXPECT_EQ(desc.wayland_app_id, "ovclient");
}

}  // namespace
}  // namespace ov
