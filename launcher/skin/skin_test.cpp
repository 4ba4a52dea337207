/*
 * Checks what loading leaves in a new Skin, first with the embedded default art, then with art
 * made by the test. The real resources are decoded, so the sizes expected here change with them.
 */
#include "skin/skin.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(LoadSkin, NewSkinShowsTheDefaultArtAndTheMascotWithEmptyCaches) {
  const Skin skin = load_default_skin();
  EXPECT_EQ(skin.art.width, 640U);
  EXPECT_EQ(skin.art.height, 322U);
  EXPECT_EQ(skin.art.pixels.size(), 640U * 322U * 4U);
  EXPECT_EQ(skin.mascot.width, 210U);
  EXPECT_EQ(skin.mascot.height, 129U);
  EXPECT_EQ(skin.art_generation, 0U);
  EXPECT_TRUE(skin.background.image.empty());
  EXPECT_EQ(skin.news_cache, nullptr);
  EXPECT_EQ(skin.art, load_embedded_art());
  // The art is opaque; the mascot stands on a transparent ground.
  EXPECT_EQ(skin.art.pixels[3], 255);
  EXPECT_EQ(skin.mascot.pixels[3], 0);
}

TEST(LoadSkin, KeepsTheGivenArtAndOrdersTheFacesByWeight) {
  RgbaImage art(2, 3);
  // One byte that is not zero tells this art from a blank image of the same size.
  art.pixels[0] = 7;
  const Skin skin = load_skin(art);
  EXPECT_EQ(skin.art, art);
  EXPECT_EQ(skin.mascot.width, 210U);
  const GlyphIndex w = skin.face(FontWeight::Regular).glyph_index(U'W');
  const auto regular = skin.face(FontWeight::Regular).advance(w);
  const auto bold = skin.face(FontWeight::Bold).char_advance(U'W');
  const auto black = skin.face(FontWeight::Black).char_advance(U'W');
  EXPECT_LT(regular, bold);
  EXPECT_LT(bold, black);
  // 3 matches no case in the switch, so face() ends at faces[2]; equal addresses prove it is the
  // same object, not a copy.
  EXPECT_EQ(&skin.face(static_cast<FontWeight>(3)), &skin.face(FontWeight::Black));
}

}  // namespace
}  // namespace ov
