#include "text/text_layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"

namespace ov {
namespace {

// The real embedded faces; layout never reads the images.
class TextLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skin_ = new Skin(load_embedded_faces()); }
  static void TearDownTestSuite() {
    delete skin_;
    skin_ = nullptr;
  }

  static float measure(std::string_view text, float size = 12, FontWeight weight = FontWeight::Regular) {
    return measure_text(*skin_, weight, text, size);
  }
  static std::vector<std::string> wrap(std::string_view text, float width, float size = 12) {
    return wrap_text(*skin_, FontWeight::Regular, text, size, width);
  }
  static std::string shorten(std::string_view text, float width, float size = 12) {
    return ellipsize(*skin_, FontWeight::Regular, text, size, width);
  }
  using Lines = std::vector<std::string>;
  static Skin* skin_;
};
Skin* TextLayout::skin_ = nullptr;

TEST_F(TextLayout, MeasureSumsAdvancesScaledBySize) {
  EXPECT_EQ(measure(""), 0.0F);
  EXPECT_EQ(measure("ab"), measure("a") + measure("b"));
  EXPECT_FLOAT_EQ(measure("Orvalis", 24), 2 * measure("Orvalis", 12));
  // At 1000 units per em a size of 1000 gives font units back.
  const FontFace& regular = skin_->face(FontWeight::Regular);
  EXPECT_EQ(measure("W", 1000), static_cast<float>(regular.char_advance(U'W')));
  EXPECT_GT(measure("Start", 12, FontWeight::Black), measure("Start", 12, FontWeight::Regular));
  // A weight beyond Black is Black.
  EXPECT_EQ(measure("Start", 12, static_cast<FontWeight>(7)), measure("Start", 12, FontWeight::Black));
}

TEST_F(TextLayout, MissingCharactersAndBrokenBytesMeasureAsTheMissingGlyph) {
  const float missing = static_cast<float>(skin_->face(FontWeight::Regular).advance(0)) * 12 / 1000;
  EXPECT_FLOAT_EQ(measure("\xF0\x9F\x98\x80"), missing);  // an emoji: one character, one glyph
  EXPECT_FLOAT_EQ(measure("\xff"), missing);
  EXPECT_FLOAT_EQ(measure("a\xe2\x82"), measure("a") + 2 * missing);  // a cut-off character, byte by byte
  EXPECT_EQ(measure("ç"), measure("\xc3\xa7"));
}

TEST_F(TextLayout, WrapParagraphsAndWhiteSpace) {
  const float wide = 1000;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {""}},
      {"   \t ", {""}},
      {"a\n", {"a", ""}},
      {"\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb", {"a", "b"}},  // the carriage return is white space
      {"  one \t\t two   three  ", {"one two three"}},
      {"a\u00a0\u2003b\u3000c", {"a b c"}},
      {"a\x0b\x0c"
       "b",
       {"a b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap(c.text, wide), c.lines) << c.text;
}

TEST_F(TextLayout, WrapFitIsInclusive) {
  // The two words' widths plus one space, added as the line is built.
  const float exact = measure("ab") + measure(" ") + measure("cd");
  EXPECT_EQ(wrap("ab cd", exact), (Lines{"ab cd"}));
  EXPECT_EQ(wrap("ab cd", std::nextafter(exact, 0.0F)), (Lines{"ab", "cd"}));
  EXPECT_EQ(wrap("Up to date and ready", measure("Up to date") + 0.01F), (Lines{"Up to date", "and ready"}));
}

// Digits share one advance in these faces, which keeps the pieces readable.
TEST_F(TextLayout, WrapPlacesLongWordsCharacterByCharacter) {
  const float three = measure("123");
  EXPECT_EQ(wrap("12345678", three), (Lines{"123", "456", "78"}));
  // The short word's line is finished before the long word starts afresh.
  EXPECT_EQ(wrap("1 2345678", three), (Lines{"1", "234", "567", "8"}));
  // A later word may join the long word's last piece.
  EXPECT_EQ(wrap("123456 7", measure("1234")), (Lines{"1234", "56 7"}));
  // A character wider than the width still gets a line of its own.
  EXPECT_EQ(wrap("ab c", 1), (Lines{"a", "b", "c"}));
  EXPECT_EQ(wrap("W", 0), (Lines{"W"}));
  // Never inside a character.
  EXPECT_EQ(wrap("ççç", measure("ç")), (Lines{"ç", "ç", "ç"}));
}

TEST_F(TextLayout, WrappedLinesFitAndKeepEveryWord) {
  const std::string_view text =
      "The game and this launcher are removed either way. Settings, logs and screenshots go only if you say so.";
  for (float width : {90.0F, 120.0F, 238.0F, 308.0F}) {
    const Lines lines = wrap(text, width);
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(measure(line), width) << line;
      EXPECT_FALSE(line.empty());
      EXPECT_FALSE(line.ends_with(' '));
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, text) << width;
  }
}

TEST_F(TextLayout, EllipsizeKeepsFittingTextAndCutsWholeCharacters) {
  const float e = measure("\u2026");
  EXPECT_EQ(shorten("Hello  ", measure("Hello  ")), "Hello  ");
  EXPECT_EQ(shorten("", 0), "");
  // Room for "Hello " and the ellipsis, not for the w: the space goes too.
  EXPECT_EQ(shorten("Hello world", measure("Hello ") + e + measure("w") / 2), "Hello\u2026");
  EXPECT_EQ(shorten("Hello world", measure("Hello w") + e + measure("o") / 2), "Hello w\u2026");
  EXPECT_EQ(shorten("Hello world", e / 2), "\u2026");
  EXPECT_EQ(shorten("  world", measure("  ") + e), "\u2026");
  EXPECT_EQ(shorten("ação longa", measure("aç") + e + measure("ã") / 2), "aç\u2026");
}

TEST_F(TextLayout, EllipsizedTextNeverExceedsTheWidth) {
  const std::string_view text = "Instalando: 1,2 GB de 4,3 GB \u2014 cerca de 3 min restantes";
  for (float width = 0; width < measure(text) + 5; width += 0.7F) {
    const std::string out = shorten(text, width);
    EXPECT_TRUE(is_valid_utf8(out));
    if (out == "\u2026") continue;
    EXPECT_LE(measure(out), width + 1e-4F) << out;
    if (out != text) {
      EXPECT_TRUE(out.ends_with("\u2026"));
      EXPECT_TRUE(text.starts_with(out.substr(0, out.size() - 3)));
    }
  }
}

}  // namespace
}  // namespace ov
