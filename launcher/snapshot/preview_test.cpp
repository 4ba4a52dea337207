/*
 * Checks that each listed demo state gives a model and a scene, that chosen states show the right
 * texts in English or Portuguese, and that unknown names are refused. The fixture loads one skin
 * for its whole suite and turns a name into a scene by way of preview_model, paint_context and
 * build_scene. The remaining tests look at models and sample posts directly and need no skin.
 * Expected texts are written out in full, so a change of wording in the demo data has to be made
 * here too.
 */
#include "snapshot/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/build_scene.h"

namespace ov {
namespace {

class PreviewTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share this skin instead of each
  // loading their own.
  static void SetUpTestSuite() { skin_ = new Skin(load_default_skin()); }
  static void TearDownTestSuite() {
    delete skin_;
    skin_ = nullptr;
  }

  // The name has to be a listed one: EXPECT_TRUE records a failure without leaving the function,
  // and the next line reads the model. ASSERT_TRUE is no alternative here, as it can only be used
  // in functions returning void.
  static Scene scene_of(std::string_view name, Language language) {
    auto model = preview_model(name, language, PlatformLook::Linux);
    EXPECT_TRUE(model.has_value()) << name;
    return build_scene(*skin_, paint_context(*model));
  }

 private:
  static Skin* skin_;
};

Skin* PreviewTest::skin_ = nullptr;

TEST_F(PreviewTest, EveryStateBuildsAScene) {
  for (const Language language : {Language::En, Language::PtBr}) {
    for (const std::string_view name : kPreviewStates) {
      // Adds the state and language to each failure message; without it, a failure among the 38
      // combinations (19 names in 2 languages) could not be placed.
      SCOPED_TRACE(std::string(name) + " " + std::string(language_code(language)));
      auto model = preview_model(name, language, PlatformLook::Windows);
      ASSERT_TRUE(model.has_value());
      EXPECT_EQ(model->game_version, "2026.11.0");
      EXPECT_FALSE(model->install_location.has_value());
      EXPECT_TRUE(model->close_after_start && model->links_enabled && model->discord_link);
      EXPECT_EQ(model->platform, PlatformLook::Windows);
      EXPECT_EQ(model->language, language);
      // preview_model does not set the hover, press and scroll fields itself; a demo has to show
      // the window at rest, with no pointer over it.
      EXPECT_EQ(model->hovered.kind, HitKind::None);
      EXPECT_EQ(model->pressed.kind, HitKind::None);
      EXPECT_EQ(model->news_scroll, 0);
      // Deriving the view again from the finished model catches a state, status or feed that was
      // set after refresh_view had run.
      EXPECT_EQ(model->view, derive_view(model->state, model->status, model->news));

      // This builds a second model, with the Linux look, so the scene checks below do not concern
      // the Windows model checked above.
      const Scene scene = scene_of(name, language);
      EXPECT_FALSE(scene.message.title.empty());
      EXPECT_FALSE(scene.status_card.title.empty());
      EXPECT_FALSE(scene.start_label.empty());
      ASSERT_TRUE(scene.news);
      EXPECT_EQ(scene.link_buttons.size(), 4U);
      // The comparison works both ways: the two named states must have an overlay and the other 17
      // must not.
      EXPECT_EQ(scene.overlay.has_value(), name == "settings" || name == "uninstall");
    }
  }
}

TEST_F(PreviewTest, StatesShowTheirTexts) {
  struct Case {
    std::string_view name;
    Language language;
    std::string title;
    // An empty string is an expectation too: the scene must then have no detail text.
    std::string detail;
    std::string status;
    std::optional<std::string> news_message;  // none: the sample posts
  };
  // The figures pin the formatting as well as the data. Units are decimal, so 1240000000 bytes
  // read as 1.2 GB, with a comma in Portuguese, and 139 s is rounded up to 3 minutes.
  const std::vector<Case> cases{
      {"checking", Language::En, "Checking for updates", "", "Checking server", "Loading news"},
      {"panel-down", Language::En, "Up to date", "Ready to play", "Status unavailable", "News unavailable"},
      {"first-install", Language::En, "Installing: 1.2 GB of 4.3 GB", "22 MB/s, about 3 min left", "Online",
       std::nullopt},
      {"first-install", Language::PtBr, "Instalando: 1,2 GB de 4,3 GB", "22 MB/s, cerca de 3 min restantes", "Online",
       std::nullopt},
      {"updating", Language::En, "Updating: 192 MB of 310 MB", "18 MB/s, about 7 s left", "Online", std::nullopt},
      {"repairing", Language::En, "Repairing: 192 MB of 310 MB", "18 MB/s, about 7 s left", "Online", std::nullopt},
      {"server-offline", Language::En, "Up to date", "Ready to play", "Offline", std::nullopt},
      {"maintenance", Language::En, "Up to date", "", "Maintenance", std::nullopt},
      {"update-failed", Language::En, "Update failed", "", "Online", std::nullopt},
      {"no-host", Language::En, "Can't check for updates", "", "Status unavailable", std::nullopt},
      {"game-check-blocked", Language::PtBr, "Não foi possível saber se o jogo está aberto", "", "Online",
       std::nullopt},
      {"uninstalled", Language::En, "Uninstalled", "", "Online", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(language_code(c.language)));
    const Scene scene = scene_of(c.name, c.language);
    EXPECT_EQ(scene.message.title, c.title);
    EXPECT_EQ(scene.message.detail, c.detail);
    EXPECT_EQ(scene.status_card.title, c.status);
    // Both sides are optional, so a case without a message also requires that the scene has none.
    EXPECT_EQ(scene.news->message, c.news_message);
    if (!c.news_message) {
      EXPECT_FALSE(scene.news->items.empty());
    }
  }
}

TEST_F(PreviewTest, DemoDetails) {
  const Scene uninstalled = scene_of("uninstalled", Language::En);
  ASSERT_TRUE(uninstalled.message.body.has_value());
  const std::string full = "Your files stayed in /home/player/.local/share/ovclient";
  // The ellipsis takes three bytes in UTF-8. Dropping the last 3 bytes of a cut body therefore
  // leaves exactly the part that must match the start of the full text.
  const std::string& body = *uninstalled.message.body;
  // Whole, or cut with the ellipsis where the row is too narrow.
  EXPECT_TRUE(body == full || (body.ends_with("\u2026") && full.starts_with(body.substr(0, body.size() - 3)))) << body;

  const Scene maintenance = scene_of("maintenance", Language::PtBr);
  EXPECT_FALSE(maintenance.start_enabled);
  std::string joined;
  // The card breaks the message into lines to fit its width. Joining them with single spaces
  // restores the message, so the test does not depend on where the breaks fall.
  for (const auto& line : maintenance.status_card.lines) joined += (joined.empty() ? "" : " ") + line;
  EXPECT_EQ(joined, "Reinício programado para o novo evento. Voltamos por volta das 18:00.");

  // These four pin when starting stays possible: a failed update or a missing host does not
  // prevent it while a playable build is installed, but a build below the minimum or no
  // installation does.
  EXPECT_FALSE(scene_of("update-failed-below-minimum", Language::En).start_enabled);
  EXPECT_TRUE(scene_of("update-failed", Language::En).start_enabled);
  EXPECT_TRUE(scene_of("no-host", Language::En).start_enabled);
  EXPECT_FALSE(scene_of("no-host-not-installed", Language::En).start_enabled);
  EXPECT_EQ(scene_of("ready", Language::En).status_card.lines, (std::vector<std::string>{"128 players"}));
  EXPECT_EQ(scene_of("server-offline", Language::En).status_card.title, "Offline");
}

TEST(PreviewModel, RefusesNamesOutsideTheList) {
  // Names are neither trimmed nor case-folded, and a valid name followed by more text, such as
  // "settings2", does not match either.
  for (const std::string_view name : {"Ready", "ready ", " ready", "", "settings2", "READY"}) {
    const auto model = preview_model(name, Language::En, PlatformLook::Linux);
    ASSERT_FALSE(model.has_value()) << name;
    // The error carries the name as it was given, stray spaces included.
    EXPECT_EQ(model.error().name, name);
  }
  // Comparing the whole text also fixes the order in which the states are listed.
  EXPECT_EQ(preview_model("x", Language::En, PlatformLook::Linux).error().text(),
            "no state x. States: checking, first-install, updating, repairing, ready, server-offline, maintenance, "
            "update-failed, update-failed-below-minimum, no-host, no-host-not-installed, needs-repair, "
            "game-running, game-check-blocked, uninstalling, uninstalled, panel-down, settings, uninstall");
}

TEST(SampleNews, ThreePostsByTheTeamInEachLanguage) {
  const std::vector<NewsPost> en = sample_news(Language::En);
  const std::vector<NewsPost> pt = sample_news(Language::PtBr);
  ASSERT_EQ(en.size(), 3U);
  ASSERT_EQ(pt.size(), 3U);
  EXPECT_EQ(en[0].title, "Sample post: patch notes");
  EXPECT_EQ(pt[0].title, "Exemplo: notas da atualização");
  EXPECT_TRUE(en[1].title.starts_with("Sample post: "));
  EXPECT_TRUE(pt[1].title.starts_with("Exemplo: "));
  EXPECT_EQ(en[1].content, "Saturdays at 21:00. Older posts scroll further down.");
  EXPECT_EQ(pt[2].title, "Exemplo: regras do servidor");
  EXPECT_EQ(pt[2].content,
            "Se o painel cair, este cartão avisa que as novidades estão indisponíveis e nada mais muda.");
  // In table order, newest first, and identical in both languages.
  const std::vector<std::string> dates{"2026-11-03T12:00:00.000Z", "2026-10-29T12:00:00.000Z",
                                       "2026-10-20T12:00:00.000Z"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(en[i].author, "GM Team");
    EXPECT_EQ(pt[i].author, "GM Team");
    EXPECT_EQ(en[i].created_at, dates[i]);
    EXPECT_EQ(pt[i].created_at, dates[i]);
  }
  // The caller passes no author; new_news_post puts it between the content and the date.
  EXPECT_EQ(new_news_post("t", "b", "c"), (NewsPost{"t", "b", "GM Team", "c"}));
  EXPECT_EQ(sample_kept_folder(), "/home/player/.local/share/ovclient");
}

}  // namespace
}  // namespace ov
