#include "paint/text_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "text/text_layout.h"

namespace ov {
namespace {

// One Skin for the whole program: parsing the faces and decoding the art
// once keeps the tests quick.
Skin& skin() {
  static Skin s = load_default_skin();
  return s;
}

constexpr PackedColor kInk = 0xff204080;  // #804020

// The lowest and highest pixel rows with any ink, or -1 for none.
std::pair<int, int> inked_rows(const RgbaImage& frame) {
  int lowest = -1, highest = -1;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const auto row = frame.row(y);
    for (std::size_t i = 3; i < row.size(); i += 4) {
      if (row[i] != 0) {
        if (highest < 0) highest = static_cast<int>(y);
        lowest = static_cast<int>(y);
        break;
      }
    }
  }
  return {highest, lowest};
}

RgbaImage drawn(std::string_view text, float x, float y, float size = 20, PackedColor colour = kInk,
                std::optional<ClipRect> clip = std::nullopt, std::uint32_t w = 200, std::uint32_t h = 160) {
  RgbaImage frame(w, h);
  draw_text(skin(), frame, kPixelTransform, FontWeight::Regular, colour, clip, size, x, y, text);
  return frame;
}

TEST(DrawText, BaselineLandsOnAWholeRowRoundingHalvesUp) {
  // "H" stands on the baseline, so its last inked row is the one above it.
  EXPECT_EQ(inked_rows(drawn("H", 10, 100.4F)).second, 99);
  EXPECT_EQ(inked_rows(drawn("H", 10, 100.5F)).second, 100);
  const CanvasTransform scaled{2, 3, 7};
  RgbaImage frame(200, 260);
  draw_text(skin(), frame, scaled, FontWeight::Bold, kInk, std::nullopt, 10, 5, 50.3F, "H");
  EXPECT_EQ(inked_rows(frame).second, 107);  // 50.3 * 2 + 7 = 107.6: the baseline is row 108
}

TEST(DrawText, KeepsTheHorizontalFraction) {
  const RgbaImage whole = drawn("Hello", 10, 50), quarter = drawn("Hello", 10.25F, 50);
  EXPECT_NE(whole, quarter);
  EXPECT_EQ(inked_rows(whole), inked_rows(quarter));
}

TEST(DrawText, NeverTouchesPixelsOutsideTheClipOrTheFrame) {
  RgbaImage base(200, 160);
  for (std::size_t i = 0; i < base.pixels.size(); ++i) base.pixels[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 3; i < base.pixels.size(); i += 4) base.pixels[i] = 255;
  RgbaImage frame = base;
  const ClipRect clip{0, 90.5F, 200, 160};  // cuts through the letters' upper half
  draw_text(skin(), frame, kPixelTransform, FontWeight::Regular, kInk, clip, 20, 5, 100, "Hdlg");
  for (std::uint32_t y = 0; y < 90; ++y) ASSERT_TRUE(std::ranges::equal(frame.row(y), base.row(y))) << y;
  EXPECT_NE(frame, base);

  // Text hanging off every edge of a small frame draws what is inside and
  // nothing else (the sanitizers see any stray write).
  RgbaImage small(12, 12);
  draw_text(skin(), small, kPixelTransform, FontWeight::Black, kInk, std::nullopt, 30, -8, 20, "WM");
  EXPECT_NE(small, RgbaImage(12, 12));
}

TEST(DrawText, TransparentColourChangesNothingAndFullCoverageWritesTheColourExactly) {
  EXPECT_EQ(drawn("Hello", 10, 50, 20, 0x00204080), RgbaImage(200, 160));
  const RgbaImage big = drawn("l", 10, 140, 150);
  bool exact = false;
  for (std::size_t i = 0; i < big.pixels.size(); i += 4) {
    if (big.pixels[i + 3] == 255) {
      EXPECT_EQ(big.pixels[i], 0x80);
      EXPECT_EQ(big.pixels[i + 1], 0x40);
      EXPECT_EQ(big.pixels[i + 2], 0x20);
      exact = true;
    }
  }
  EXPECT_TRUE(exact);
}

TEST(DrawText, MissingCharactersShowGlyphZeroAndAdvanceByIt) {
  // Two characters the face lacks draw the same glyph at the same places.
  EXPECT_EQ(drawn("\xF0\x9F\x98\x80"
                  "A",
                  10, 50),
            drawn("\xE4\xB8\x80"
                  "A",
                  10, 50));
  EXPECT_NE(drawn("\xF0\x9F\x98\x80", 10, 50), RgbaImage(200, 160));
}

TEST(DrawTextCentred, CentresTheTwelveUnitWidthOnX) {
  const std::string_view label = "Settings";
  const float w = measure_text(skin(), FontWeight::Bold, label, 12);
  RgbaImage centred(200, 60), direct(200, 60);
  draw_text_centred(PaintTarget{centred, skin(), kPixelTransform}, FontWeight::Bold, kInk, label, 100, 30);
  draw_text(skin(), direct, kPixelTransform, FontWeight::Bold, kInk, std::nullopt, 12, 100 - w / 2, 30, label);
  EXPECT_EQ(centred, direct);
}

TEST(DrawOutlinedText, SpacesDrawNothingButMoveThePen) {
  RgbaImage frame(300, 80);
  const PaintTarget target{frame, skin(), kPixelTransform};
  draw_outlined_text(target, "   ", kInk, 32, 10, 50, 6);
  EXPECT_EQ(frame, RgbaImage(300, 80));

  draw_outlined_text(target, " A", kInk, 32, 10, 50, 6);
  RgbaImage shifted(300, 80);
  const float space = measure_text(skin(), FontWeight::Black, " ", 32);
  draw_outlined_text(PaintTarget{shifted, skin(), kPixelTransform}, "A", kInk, 32, 10 + space, 50, 6);
  EXPECT_EQ(frame, shifted);
}

TEST(DrawOutlinedText, KeptCoverageFollowsTheFrameAndTheColour) {
  // Drawn again with the same text, place and size, the letters must land
  // the same way in a frame of another size and take the new colour.
  RgbaImage small(300, 80), wide(340, 90);
  draw_outlined_text(PaintTarget{small, skin(), kPixelTransform}, "Start", kInk, 32, 10, 50, 6);
  draw_outlined_text(PaintTarget{wide, skin(), kPixelTransform}, "Start", kInk, 32, 10, 50, 6);
  for (std::uint32_t y = 0; y < small.height; ++y) {
    ASSERT_TRUE(std::ranges::equal(small.row(y), wide.row(y).first(small.stride()))) << y;
  }
  RgbaImage recoloured(300, 80);
  draw_outlined_text(PaintTarget{recoloured, skin(), kPixelTransform}, "Start", 0xff00ff00, 32, 10, 50, 6);
  EXPECT_NE(recoloured, small);
}

TEST(DrawOutlinedText, WhiteLettersWithAColouredBorder) {
  RgbaImage frame(300, 80);
  draw_outlined_text(PaintTarget{frame, skin(), kPixelTransform}, "I", kInk, 60, 10, 70, 10);
  // Across the middle of the letter: border colour, then white, then border.
  const std::uint32_t y = 45;
  std::vector<bool> white, border;
  for (std::uint32_t x = 0; x < frame.width; ++x) {
    const std::uint8_t* p = &frame.pixels[(y * frame.width + x) * 4];
    white.push_back(p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255);
    border.push_back(p[0] == 0x80 && p[1] == 0x40 && p[2] == 0x20 && p[3] == 255);
  }
  const auto first_border = std::ranges::find(border, true) - border.begin();
  const auto first_white = std::ranges::find(white, true) - white.begin();
  EXPECT_LT(first_border, first_white);
  EXPECT_LT(first_white, static_cast<long>(frame.width));
}

// A thread keeps the glyphs and outlined texts it drew. A face made later in
// the very place of an earlier one (the same Skin slot, so the same address)
// must draw its own letters, exactly as a thread that kept nothing would.
TEST(TextCaches, AFaceInTheSlotOfAGoneOneDrawsItsOwnLetters) {
  struct Case {
    const char* name;
    std::function<RgbaImage(const Skin&)> draw;
  };
  const Case cases[] = {
      {"draw_text in the Regular slot",
       [](const Skin& s) {
         RgbaImage frame(320, 60);
         draw_text(s, frame, kPixelTransform, FontWeight::Regular, kInk, std::nullopt, 24, 4.25F, 40, "Hamburgefonts");
         return frame;
       }},
      {"draw_outlined_text in the Black slot",
       [](const Skin& s) {
         RgbaImage frame(320, 60);
         draw_outlined_text(PaintTarget{frame, s, kPixelTransform}, "Orvalis", kInk, 32, 10, 45, 6);
         return frame;
       }},
  };
  auto on_a_new_thread = [](const std::function<RgbaImage(const Skin&)>& draw, const Skin& s) {
    RgbaImage out;
    std::thread([&] { out = draw(s); }).join();
    return out;
  };
  for (const Case& c : cases) {
    std::optional<Skin> slot;
    slot.emplace(load_embedded_faces());
    const FontFace* const place = &slot->faces[0];
    const RgbaImage earlier = c.draw(*slot);  // kept by this thread
    slot.reset();
    // The later faces in turned order: Regular's slot gets Bold, Black's gets Regular.
    std::array<FontFace, 3> faces = load_embedded_faces();
    std::rotate(faces.begin(), faces.begin() + 1, faces.end());
    slot.emplace(std::move(faces));
    ASSERT_EQ(&slot->faces[0], place);
    const RgbaImage want = on_a_new_thread(c.draw, *slot);
    ASSERT_NE(want, earlier) << c.name;  // the faces really differ here
    EXPECT_TRUE(c.draw(*slot) == want) << c.name;
  }
}

}  // namespace
}  // namespace ov
