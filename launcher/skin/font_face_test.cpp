/*
 * Checks FontFace against the embedded fonts, and parse against bytes that are no font. The metric
 * and advance tests pin exact numbers of these fonts, so a change of font has to change them too.
 * The contour test instead checks a rule over every glyph of every face, using start_of and end_of
 * to compare neighbouring segments whatever their type.
 */
#include "skin/font_face.h"

#include <gtest/gtest.h>

#include <vector>

#include "resources/resources.h"
#include "skin/skin.h"

namespace ov {
namespace {

// The characters every window text stays within.
std::vector<char32_t> covered_characters() {
  // 95 characters from U+0020, 224 from U+00A0 and 9 single ones, 328 in all. The control codes
  // U+007F to U+009F are left out.
  std::vector<char32_t> chars;
  for (char32_t c = 0x20; c <= 0x7e; ++c) chars.push_back(c);
  for (char32_t c = 0xa0; c <= 0x17f; ++c) chars.push_back(c);
  for (char32_t c : {0x2013, 0x2014, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2026, 0x20ac}) chars.push_back(c);
  return chars;
}

OutlinePoint start_of(const OutlineSegment& s) {
  return std::visit([](const auto& seg) { return seg.p0; }, s);
}
OutlinePoint end_of(const OutlineSegment& s) {
  return std::visit(
      [](const auto& seg) {
        // decltype(seg) is a const reference, so it is decayed before the comparison. The end is
        // the last point of the segment: p1, p2 or p3.
        if constexpr (std::is_same_v<std::decay_t<decltype(seg)>, LineSegment>)
          return seg.p1;
        else if constexpr (std::is_same_v<std::decay_t<decltype(seg)>, QuadSegment>)
          return seg.p2;
        else
          return seg.p3;
      },
      s);
}

TEST(EmbeddedFaces, HaveTheMetricsTheLayoutIsWrittenForAndCoverEveryWindowCharacter) {
  const auto faces = load_embedded_faces();
  // Indexed together with faces, so order and number must match.
  const char* names[] = {"Regular", "Bold", "Black"};
  for (std::size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const FontFace& face = faces[i];
    EXPECT_EQ(face.units_per_em(), 1000);
    EXPECT_EQ(face.ascender(), 1069);
    EXPECT_EQ(face.descender(), -293);
    for (char32_t c : covered_characters()) {
      const GlyphIndex g = face.glyph_index(c);
      EXPECT_NE(g, 0U) << "U+" << std::hex << static_cast<std::uint32_t>(c);
      EXPECT_GT(face.advance(g), 0U) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    // Outside the set: the missing-glyph glyph, which keeps a visible outline.
    EXPECT_EQ(face.glyph_index(U'\u4e00'), 0U);
    EXPECT_EQ(face.glyph_index(U'\U0001F600'), 0U);
    // The first character after the covered range, which ends at U+017F.
    EXPECT_EQ(face.glyph_index(U'\u0180'), 0U);
    EXPECT_TRUE(face.outline(0).has_value());
    EXPECT_GT(face.advance(0), 0U);
  }
}

// Advances are the font's own units, unhinted and unscaled, as the font's
// horizontal metrics table holds them.
TEST(EmbeddedFaces, AdvancesAreUnscaledFontUnits) {
  const auto faces = load_embedded_faces();
  // With 1000 units per em this is 0.93 of the font size, so 11.16 at size 12.
  EXPECT_EQ(faces[0].char_advance(U'W'), 930U);
  EXPECT_EQ(faces[0].char_advance(U'a'), 561U);
  EXPECT_EQ(faces[0].char_advance(U' '), 260U);
  EXPECT_EQ(faces[0].advance(0), 600U);
  const GlyphIndex w = faces[0].glyph_index(U'W');
  // W must be wider in the third face than in the first, which fails if both places hold the same
  // face.
  EXPECT_LT(faces[0].advance(w), faces[2].advance(faces[2].glyph_index(U'W')));
}

// Every contour must be closed and every segment must start where the one
// before it ended, or a stroked or filled glyph leaks.
TEST(FontFaceOutline, ContoursAreChainedAndClosedInEveryGlyph) {
  const auto faces = load_embedded_faces();
  for (const FontFace& face : faces) {
    for (GlyphIndex g = 0; g < face.glyph_count(); ++g) {
      const auto outline = face.outline(g);
      // A glyph such as the space has no outline; a glyph that has one must also have segments.
      if (!outline) continue;
      ASSERT_FALSE(outline->segments.empty());
      OutlinePoint contour_start = start_of(outline->segments[0]);
      for (std::size_t i = 1; i < outline->segments.size(); ++i) {
        const OutlinePoint previous_end = end_of(outline->segments[i - 1]);
        const OutlinePoint start = start_of(outline->segments[i]);
        // The list doesn't mark contours, so a break in the chain is what shows a new one. A
        // contour that starts where the last one ended passes as part of it, and the checks still
        // hold, as both then share one start.
        if (start == previous_end) continue;
        // A new contour: the one before must have come back to its start.
        EXPECT_EQ(previous_end, contour_start) << "glyph " << g << " segment " << i;
        EXPECT_TRUE(std::holds_alternative<LineSegment>(outline->segments[i - 1])) << "glyph " << g;
        contour_start = start;
      }
      // No break follows the last contour, so its end is checked after the loop.
      EXPECT_EQ(end_of(outline->segments.back()), contour_start) << "glyph " << g;
      EXPECT_TRUE(std::holds_alternative<LineSegment>(outline->segments.back())) << "glyph " << g;
      for (const auto& s : outline->segments) {
        // Start and end points are held against the box; the control points of curves are not.
        for (OutlinePoint p : {start_of(s), end_of(s)}) {
          EXPECT_GE(p.x, outline->x_min);
          EXPECT_LE(p.x, outline->x_max);
          EXPECT_GE(p.y, outline->y_min);
          EXPECT_LE(p.y, outline->y_max);
        }
      }
    }
  }
}

TEST(FontFaceOutline, SpaceHasNoneAndAnIndexBeyondTheFaceHasNothing) {
  const auto faces = load_embedded_faces();
  const FontFace& face = faces[0];
  EXPECT_FALSE(face.outline(face.glyph_index(U' ')).has_value());
  EXPECT_GT(face.char_advance(U' '), 0U);
  // glyph_count() is the first index beyond the face, the exact edge of the range check.
  EXPECT_FALSE(face.outline(face.glyph_count()).has_value());
  EXPECT_EQ(face.advance(face.glyph_count()), 0U);
  // The glyph table's box of "o", in font units.
  const auto o = face.outline(face.glyph_index(U'o'));
  ASSERT_TRUE(o.has_value());
  // y grows upwards from the baseline, so the -10 below lies just under it.
  EXPECT_EQ(o->x_min, 55);
  EXPECT_EQ(o->y_min, -10);
  EXPECT_EQ(o->x_max, 551);
  EXPECT_EQ(o->y_max, 546);
}

TEST(FontFaceParse, RefusesBytesThatAreNoFont) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  const auto face = FontFace::parse(junk);
  // ASSERT ends the test here if parse succeeded, since error() needs a failed result.
  ASSERT_FALSE(face.has_value());
  EXPECT_EQ(face.error().kind, FontError::Kind::Parse);
  // What follows the prefix is FreeType's own wording, so only the prefix is pinned.
  EXPECT_TRUE(face.error().text().starts_with("the font does not parse: ")) << face.error().text();
  EXPECT_FALSE(FontFace::parse({}).has_value());
}

}  // namespace
}  // namespace ov
