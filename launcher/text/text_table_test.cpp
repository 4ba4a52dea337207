/*
 * Guards the text table against slips that the compiler can't see: a missing translation,
 * placeholders that differ between the languages, a text that moved to another key, or a character
 * the embedded fonts lack. Most checks walk the keys by number from 0 to kTextKeyCount, so a new
 * key is covered once the count is raised. A few fixed keys are compared with literal texts, which
 * catches shifted rows.
 */
#include "text/text_table.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "skin/skin.h"
#include "text/format.h"

namespace ov {
namespace {

std::size_t placeholders(std::string_view text) {
  std::size_t n = 0;
  // Resumes two characters on, just past the placeholder found. In "{}: {} of {}" the hits are at
  // 0, 4 and 10, so the count is 3.
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

// TextKey is stored in eight bits, so i must stay within 255 or it would wrap round to another
// key.
TextKey key(std::size_t i) { return static_cast<TextKey>(i); }

TEST(TextTable, EveryKeyHasBothLanguagesWithTheSamePlaceholders) {
  for (std::size_t i = 0; i < kTextKeyCount; ++i) {
    const std::string_view en = ui_text(key(i), Language::En);
    const std::string_view pt = ui_text(key(i), Language::PtBr);
    EXPECT_FALSE(en.empty()) << i;
    EXPECT_FALSE(pt.empty()) << i;
    EXPECT_EQ(placeholders(en), placeholders(pt)) << i << ": " << en << " / " << pt;
    // Only the two-character placeholder may hold a brace.
    for (std::string_view t : {en, pt}) {
      // A copy is needed because a string_view can't be erased from. Once the placeholders are
      // gone, a brace still found is a stray one, which fill_placeholders would leave visible in
      // the window.
      std::string rest(t);
      for (std::size_t at; (at = rest.find("{}")) != std::string::npos;) rest.erase(at, 2);
      EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << i << ": " << t;
    }
  }
}

TEST(TextTable, PlaceholderCountsAreWhatTheWindowFills) {
  const std::pair<TextKey, std::size_t> cases[] = {
      {TextKey::OnePlayer, 1},
      {TextKey::Players, 1},
      {TextKey::ProgressLine, 3},
      {TextKey::RateAndTimeLeft, 2},
      {TextKey::TimeLeft, 1},
      {TextKey::FilesStayedIn, 1},
      {TextKey::OlderLauncherFilesStayedIn, 1},
      {TextKey::ItemsStayed, 2},
      {TextKey::LauncherVersion, 1},
      {TextKey::LauncherAndGameVersion, 2},
      {TextKey::UninstallGame, 1},
      {TextKey::Start, 0},
  };
  // Only English is counted here; the test above already holds Portuguese to the same number.
  for (const auto& [k, n] : cases) EXPECT_EQ(placeholders(ui_text(k, Language::En)), n) << static_cast<int>(k);
}

TEST(TextTable, KnownTextsAndTheOnesSharedByBothLanguages) {
  EXPECT_EQ(ui_text(TextKey::CheckingServer, Language::En), "Checking server");
  EXPECT_EQ(ui_text(TextKey::CheckingServer, Language::PtBr), "Verificando servidor");
  EXPECT_EQ(ui_text(TextKey::WindowCouldNotOpen, Language::En), "The launcher couldn't open its window.");
  EXPECT_EQ(ui_text(TextKey::WindowCouldNotOpen, Language::PtBr), "O launcher não conseguiu abrir a janela.");
  EXPECT_EQ(ui_text(TextKey::UpdateDidNotFinish, Language::PtBr),
            "A atualização não terminou. Tente de novo ou use Reparar em Configurações.");
  EXPECT_EQ(ui_text(TextKey::Settings, Language::PtBr), "Configurações");
  for (TextKey k :
       {TextKey::Online, TextKey::Offline, TextKey::RateAndTimeLeft, TextKey::Discord, TextKey::LauncherVersion})
    EXPECT_EQ(ui_text(k, Language::En), ui_text(k, Language::PtBr)) << static_cast<int>(k);
  // Start must differ between the languages, so a lookup that ignored the language would fail here
  // even though the shared texts above would pass.
  EXPECT_NE(ui_text(TextKey::Start, Language::En), ui_text(TextKey::Start, Language::PtBr));
  // kTextKeyCount is the first number past the table, and 255 is the largest a TextKey can hold.
  EXPECT_EQ(ui_text(key(kTextKeyCount), Language::En), "");
  EXPECT_EQ(ui_text(key(255), Language::PtBr), "");
}

TEST(TextTable, ProgressLineInPortugueseFillsInOrder) {
  // The braced list selects the initializer_list overload, so this also covers its hand-over to
  // the span version.
  EXPECT_EQ(fill_placeholders(ui_text(TextKey::ProgressLine, Language::PtBr), {"Instalando", "1,2 GB", "4,3 GB"}),
            "Instalando: 1,2 GB de 4,3 GB");
}

// A text with a character outside the embedded faces would show the
// missing-glyph box in the window.
TEST(TextTable, EveryTextIsValidUtf8WithinTheEmbeddedCharacters) {
  const auto faces = load_embedded_faces();
  // The chip labels are constants outside the table, so the loop over keys would miss them.
  std::vector<std::string_view> texts{kEnglishChip, kPortugueseChip};
  for (std::size_t i = 0; i < kTextKeyCount; ++i) {
    texts.push_back(ui_text(key(i), Language::En));
    texts.push_back(ui_text(key(i), Language::PtBr));
  }
  for (std::string_view text : texts) {
    // ASSERT ends the test at the first invalid text, because next_scalar reads a broken byte as
    // U+FFFD and the glyph check would then judge a character that isn't in the text.
    ASSERT_TRUE(is_valid_utf8(text)) << text;
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = next_scalar(text, i);
      // Glyph 0 is the missing-glyph box. Every face is checked, so a text may change weight
      // without losing characters.
      for (const FontFace& face : faces) EXPECT_NE(face.glyph_index(c), 0U) << text;
    }
  }
}

}  // namespace
}  // namespace ov
