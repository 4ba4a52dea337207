/*
 * Builds scenes from small UiModel values and compares the results with expected regions, texts,
 * colours and boxes. A test usually takes the fixture's ready model, changes a few fields, calls
 * refresh_view if the engine state, server status or news changed, and passes the model to build,
 * which makes the paint context and the Scene. Expected widths and shortened texts are measured
 * with the same Skin that the scene was built with, so they follow the fonts instead of fixed
 * numbers. Fixed positions such as row tops and panel edges are written out.
 */
#include "scene/build_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/format.h"
#include "text/text_layout.h"
#include "text/text_table.h"

namespace ov {
namespace {

// One radius fills the four corner fields that LayoutBox lists before x, y, width and height, so
// rounded(14, 92, 382, 88, 28) is a box 28 high whose ends are half circles.
constexpr LayoutBox rounded(float r, float x, float y, float w, float h) { return {r, r, r, r, x, y, w, h}; }

// Keeps one Skin for the whole suite, made before the first test and deleted after the last. The
// Skin holds the news cache that build_scene updates, so that cache carries over from one test to
// the next.
class BuildSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skin_ = new Skin(load_default_skin()); }
  static void TearDownTestSuite() {
    delete skin_;
    skin_ = nullptr;
  }

  // A ready launcher with every link known.
  static UiModel model(Language language = Language::En) {
    UiModel m = new_ui_model(language);
    m.links_enabled = true;
    m.discord_link = true;
    m.state = EngineState::ready();
    m.status = ServerStatus::online(5);
    // Has to follow the assignments above, because the scene takes values such as the start label
    // and start_enabled from the view and not from the raw state. Tests that change the state,
    // status or news afterwards call it again; those that change only the overlay, links or
    // platform build without it.
    refresh_view(m);
    return m;
  }

  static Scene build(const UiModel& m) { return build_scene(*skin_, paint_context(m)); }
  // Starts from the ready model so that only the engine state, and the language if given, differ
  // from the common case.
  static Scene build_with(EngineState state, Language language = Language::En) {
    UiModel m = model(language);
    m.state = std::move(state);
    refresh_view(m);
    return build(m);
  }

  // Button and chip labels are measured in bold, progress details and status card lines in
  // regular, all at size 12.
  static float bold12(std::string_view s) { return measure_text(*skin_, FontWeight::Bold, s, 12); }
  static float regular12(std::string_view s) { return measure_text(*skin_, FontWeight::Regular, s, 12); }
  static std::string cut(FontWeight w, std::string_view s, float size, float width) {
    return ellipsize(*skin_, w, s, size, width);
  }
  static Skin& skin() { return *skin_; }

 private:
  static Skin* skin_;
};

Skin* BuildSceneTest::skin_ = nullptr;

// The regions under any overlay, for the model() above.
std::vector<HitRegion> base_regions(const Scene& scene, bool start_enabled) {
  // The order matters as much as the contents, since the vectors are compared element by element.
  // The message button and the links are copied from the scene itself, so this list checks only
  // their place; LinkRow and MessagesByScreen check their boxes. start_enabled is passed in by the
  // test, so a wrong value in the scene can't confirm itself.
  std::vector<HitRegion> regions{
      {HitCircle{806, 44, 19}, HitKind::Close, 0, true},
      {HitCircle{768, 37, 19}, HitKind::Minimise, 0, true},
      {HitCircle{698, 440, 81}, HitKind::Start, 0, start_enabled},
      {HitCircle{698, 440, 91}, HitKind::WindowBody, 0, true},
  };
  if (scene.message.button) regions.push_back({scene.message.button->box, scene.message.button->kind, 0, true});
  for (const ButtonRecord& b : scene.link_buttons) regions.push_back({b.box, b.kind, b.index, b.enabled});
  regions.push_back({LayoutBox{16, 22, 16, 16, 516, 66, 274, 228}, HitKind::NewsCard, 0, true});
  regions.push_back({LayoutBox{173, 43, 173, 43, 33, 31, 794, 402}, HitKind::WindowBody, 0, true});
  regions.push_back({rounded(38, 117, 441, 626, 76), HitKind::WindowBody, 0, true});
  // Belongs to the Linux look only. It is kept last so that the Windows case can drop it with a
  // single pop_back.
  regions.push_back({WholeWindow{}, HitKind::WindowBody, 0, true});
  return regions;
}

TEST_F(BuildSceneTest, HitRegionsWithoutAnOverlay) {
  const Scene scene = build(model());
  EXPECT_EQ(scene.hit_regions, base_regions(scene, true));
  EXPECT_EQ(scene.link_buttons.size(), 4U);

  UiModel windows = model();
  windows.platform = PlatformLook::Windows;
  // Starts from the first scene's list on purpose: changing the platform may remove the last
  // region but must leave the others as they were.
  std::vector<HitRegion> expected = base_regions(scene, true);
  expected.pop_back();
  EXPECT_EQ(build(windows).hit_regions, expected);

  // The message button sits between the Start rim and the link row.
  const Scene failed = build_with(EngineState::update_failed(FailureKind::Network, BuildState::None));
  ASSERT_TRUE(failed.message.button.has_value());
  EXPECT_EQ(failed.hit_regions, base_regions(failed, false));
  // The Close, Minimise, Start and rim circles take indices 0 to 3, which puts the message button
  // at 4.
  EXPECT_EQ(failed.hit_regions[4].kind, HitKind::Retry);
}

TEST_F(BuildSceneTest, HitRegionsOfTheSettingsPanel) {
  UiModel m = model();
  m.overlay = OverlayLevel::Settings;
  m.state = EngineState::checking();  // actions disabled
  refresh_view(m);
  const Scene scene = build(m);
  ASSERT_TRUE(scene.overlay.has_value());
  const OverlayView& panel = *scene.overlay;
  ASSERT_EQ(panel.chips.size(), 2U);
  // Chips come first, then the rows, then the panel behind them. Rows are 32 high and start at y
  // 150, so the fifth, Open logs, is at 150 + 4 * 32 = 278. Disabled rows still get a region,
  // marked as not enabled. The install location row is off here in any case, as the model has no
  // location set.
  std::vector<HitRegion> expected{
      {panel.chips[0].box, HitKind::LanguageChip, 0, true},
      {panel.chips[1].box, HitKind::LanguageChip, 1, true},
      {rounded(10, 98, 150, 328, 32), HitKind::Repair, 0, false},
      {rounded(10, 98, 182, 328, 32), HitKind::Uninstall, 0, false},
      {rounded(10, 98, 214, 328, 32), HitKind::InstallLocation, 0, false},
      // The Language row (y 246) is inert and gets no region of its own.
      {rounded(10, 98, 278, 328, 32), HitKind::OpenLogs, 0, true},
      {rounded(10, 98, 310, 328, 32), HitKind::CloseAfterStart, 0, true},
      {rounded(16, 92, 112, 340, 262), HitKind::Inert, 0, true},
  };
  // An open panel removes nothing from the window beneath; the usual regions simply follow it.
  for (const HitRegion& r : base_regions(scene, false)) expected.push_back(r);
  EXPECT_EQ(scene.hit_regions, expected);

  // The Settings button is drawn active and stays enabled under the panel.
  const ButtonRecord& settings = scene.link_buttons.back();
  EXPECT_EQ(settings.kind, HitKind::Settings);
  EXPECT_TRUE(settings.active);
  EXPECT_TRUE(settings.enabled);
}

TEST_F(BuildSceneTest, HitRegionsOfTheUninstallDialog) {
  UiModel m = model();
  m.overlay = OverlayLevel::UninstallDialog;
  const Scene scene = build(m);
  ASSERT_TRUE(scene.overlay.has_value());
  // Three rows of 32 from y 270 end at 366, 8 above the panel's bottom edge at 374. The panel's
  // box is taken from the scene because its height depends on how the explanation wraps, which
  // UninstallDialogEndsAtTheSameLine checks.
  std::vector<HitRegion> expected{
      {rounded(10, 98, 270, 328, 32), HitKind::UninstallKeepFiles, 0, true},
      {rounded(10, 98, 302, 328, 32), HitKind::UninstallEverything, 0, true},
      {rounded(10, 98, 334, 328, 32), HitKind::Cancel, 0, true},
      {scene.overlay->panel, HitKind::Inert, 0, true},
  };
  for (const HitRegion& r : base_regions(scene, true)) expected.push_back(r);
  EXPECT_EQ(scene.hit_regions, expected);
}

TEST_F(BuildSceneTest, LinkRow) {
  struct Case {
    bool discord;
    bool links;
    std::vector<std::string> labels;
    std::vector<bool> enabled;
  };
  // Without a Discord link the button disappears and Settings moves up one place. With links
  // disabled the buttons stay where they are but turn off, except Settings, which has to work in
  // all three cases.
  const std::vector<Case> cases{
      {true, true, {"Create account", "Website", "Discord", "Settings"}, {true, true, true, true}},
      {false, true, {"Create account", "Website", "Settings"}, {true, true, true}},
      {true, false, {"Create account", "Website", "Discord", "Settings"}, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    UiModel m = model();
    m.discord_link = c.discord;
    m.links_enabled = c.links;
    const Scene scene = build(m);
    ASSERT_EQ(scene.link_buttons.size(), c.labels.size());
    float x = 92;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      const ButtonRecord& b = scene.link_buttons[i];
      SCOPED_TRACE(c.labels[i]);
      EXPECT_EQ(b.label, c.labels[i]);
      // A label 60 wide gives a button 60 + 28 = 88 wide; with the gap of 8 the next one starts at
      // 92 + 88 + 8 = 188. Because x is advanced by the scene's own widths, a button that is out
      // of place fails here.
      EXPECT_EQ(b.box, rounded(14, x, 382, bold12(b.label) + 28, 28));
      EXPECT_EQ(b.enabled, c.enabled[i]);
      EXPECT_FALSE(b.active);
      x += b.box.width + 8;
    }
    EXPECT_EQ(scene.link_buttons.back().kind, HitKind::Settings);
    if (c.discord) {
      EXPECT_EQ(scene.link_buttons[2].index, 2);
    }
  }
}

TEST_F(BuildSceneTest, MessagesByScreen) {
  struct Case {
    EngineState state;
    std::string title;
    std::string body;  // empty: none
    std::string button;
    std::uint32_t colour;
  };
  // Covers the states whose message has a title and a body. The flag of no_host and of
  // game_running picks between two texts, and for game_running the colour as well. The path given
  // to kept holds a line feed that must come out as a space, so that the body stays on one line.
  // Only failures, a missing host and a needed repair offer a button.
  const std::vector<Case> cases{
      {EngineState::update_failed(FailureKind::Network, BuildState::Playable), "Update failed",
       "The connection was lost.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::DiskFull, BuildState::Playable), "Update failed",
       "There's not enough disk space.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::Corrupt, BuildState::Playable), "Update failed",
       "A download came back damaged.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::NotFinished, BuildState::Unfinished), "Update failed",
       "The update didn't finish. Retry, or use Repair in Settings.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::StartFailed, BuildState::Playable), "The game didn't start",
       "Try again, or use Repair in Settings. The logs have details.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::UninstallFailed, BuildState::Playable), "Uninstall stopped",
       "Nothing was removed. The logs have details.", "Retry", kMessageWarningColour},
      {EngineState::update_failed(FailureKind::Other, BuildState::None), "Update failed",
       "Something went wrong. The logs have details.", "Retry", kMessageWarningColour},
      {EngineState::no_host(true), "Can't check for updates",
       "You can still play: the server checks your version at login.", "Retry", kMessageNormalColour},
      {EngineState::no_host(false), "Can't check for updates", "The download server can't be reached.", "Retry",
       kMessageNormalColour},
      {EngineState::needs_repair(), "The game files need a repair", "Start returns once the repair succeeds.",
       "Repair game", kMessageWarningColour},
      {EngineState::game_running(true), "The game is running", "Updates wait until it closes.", "",
       kMessageNormalColour},
      {EngineState::game_running(false), "Can't tell if the game is running",
       "Updates and Start wait. The logs have details.", "", kMessageWarningColour},
      {EngineState::uninstalling(), "Uninstalling", "This can't be stopped. Closing the window lets it finish.", "",
       kMessageNormalColour},
      {EngineState::uninstalled(UninstallOutcome::clean()), "Uninstalled", "You can close this window.", "",
       kMessageNormalColour},
      {EngineState::uninstalled(UninstallOutcome::left_behind("/opt/x")), "Uninstalled",
       "Older launcher files stayed in /opt/x", "", kMessageNormalColour},
      {EngineState::uninstalled(UninstallOutcome::kept("/home/a\nb")), "Uninstalled", "Your files stayed in /home/a b",
       "", kMessageNormalColour},
      {EngineState::uninstalled(UninstallOutcome::not_all_removed(3, "/d/a")), "Uninstalled",
       "3 items stayed, such as /d/a", "", kMessageNormalColour},
  };
  for (const Case& c : cases) {
    const MessageRow row = build_with(c.state).message;
    SCOPED_TRACE(c.title + " / " + c.body);
    EXPECT_EQ(row.colour, c.colour);
    EXPECT_TRUE(row.detail.empty());
    EXPECT_FALSE(row.progress.has_value());
    // The text runs from x 152 to x 596, which leaves 444 when there is no button.
    float width = 444;
    if (c.button.empty()) {
      EXPECT_FALSE(row.button.has_value());
    } else {
      ASSERT_TRUE(row.button.has_value());
      const float w = bold12(c.button) + 28;
      EXPECT_EQ(row.button->label, c.button);
      // The button is aligned to the right edge at 596, so a longer label moves its left edge and
      // not its right one.
      EXPECT_EQ(row.button->box, rounded(14, 596 - w, 465, w, 28));
      EXPECT_TRUE(row.button->enabled);
      EXPECT_FALSE(row.button->active);
      // The text stops 12 before the button: one 70 wide starts at 526, leaving 526 - 152 - 12 =
      // 374 - 12 = 362. Title and body are both cut to this width.
      width = row.button->box.x - 152 - 12;
    }
    EXPECT_EQ(row.title, cut(FontWeight::Bold, c.title, 13, width));
    EXPECT_EQ(row.body, cut(FontWeight::Regular, c.body, 12, width));
    // The short ones fit whole; the long ones end with the ellipsis.
    if (c.body.size() < 30) {
      EXPECT_EQ(row.body, c.body);
    }
  }
}

TEST_F(BuildSceneTest, CheckingAndReadyMessages) {
  const MessageRow checking = build_with(EngineState::checking()).message;
  EXPECT_EQ(checking.title, "Checking for updates");
  // A check has no known length, so the row carries its title alone and no progress value.
  EXPECT_FALSE(checking.body || checking.button || checking.progress);
  EXPECT_EQ(checking.colour, kMessageNormalColour);

  const MessageRow ready = build_with(EngineState::ready()).message;
  EXPECT_EQ(ready.title, "Up to date");
  EXPECT_EQ(ready.detail, "Ready to play");
  // Ready shows a full bar rather than none.
  EXPECT_EQ(ready.progress, 1.0F);

  UiModel maintenance = model();
  maintenance.status = ServerStatus::maintenance("x");
  refresh_view(maintenance);
  // The engine is still ready here, but during maintenance the row must not promise that the game
  // can be played, so the detail is empty.
  EXPECT_EQ(build(maintenance).message.detail, "");
}

// An absent rate or eta leaves its part out of the detail text, and with both absent the detail is
// empty. The kind picks the verb that opens the line.
Progress figures(std::uint64_t done, std::uint64_t total, std::optional<std::uint64_t> rate,
                 std::optional<std::uint64_t> eta, std::uint8_t kind = kUpdateProgress) {
  Progress p;
  p.done = done;
  p.total = total;
  p.rate = rate;
  p.eta = eta;
  p.kind = kind;
  return p;
}

TEST_F(BuildSceneTest, ProgressLineAndDetail) {
  struct Case {
    Progress progress;
    std::string line;
    std::string detail;
    float fraction;
  };
  // The times step across each change of unit. 59 stays in seconds and 60 becomes 1 min; anything
  // over a whole minute rounds up, so 61 gives 2 min, 139 gives 3 min and 3601 gives 61 minutes,
  // shown as 1 h 1 min. Sizes use decimal units: 1240000000 bytes read as 1.2 GB.
  const std::vector<Case> cases{
      {figures(1240000000, 4300000000, 22000000, 139, kInstallProgress), "Installing: 1.2 GB of 4.3 GB",
       "22 MB/s, about 3 min left", 1240.0F / 4300},
      {figures(192000000, 310000000, 18000000, 7), "Updating: 192 MB of 310 MB", "18 MB/s, about 7 s left",
       192.0F / 310},
      {figures(5, 10, std::nullopt, 59, kRepairProgress), "Repairing: 5 B of 10 B", "about 59 s left", 0.5F},
      {figures(0, 10, std::nullopt, 60), "Updating: 0 B of 10 B", "about 1 min left", 0},
      {figures(0, 10, std::nullopt, 61), "Updating: 0 B of 10 B", "about 2 min left", 0},
      {figures(0, 10, std::nullopt, 3600), "Updating: 0 B of 10 B", "about 1 h left", 0},
      {figures(0, 10, std::nullopt, 3601), "Updating: 0 B of 10 B", "about 1 h 1 min left", 0},
      {figures(0, 0, 1500, std::nullopt), "Updating: 0 B of 0 B", "2 KB/s", 0},
      {figures(20, 10, std::nullopt, std::nullopt), "Updating: 20 B of 10 B", "", 1},
  };
  for (const Case& c : cases) {
    const MessageRow row = build_with(EngineState::with_progress(c.progress)).message;
    SCOPED_TRACE(c.line);
    EXPECT_EQ(row.title, cut(FontWeight::Bold, c.line, 13, 444 - regular12(c.detail) - 12));
    // Together with the check above, this shows that these lines fit whole beside their details; a
    // shortened one would pass the first check but not this.
    EXPECT_EQ(row.title, c.line);
    EXPECT_EQ(row.detail, c.detail);
    ASSERT_TRUE(row.progress.has_value());
    // A total of 0 must give 0 and not a division by zero, and 20 of 10 is held at 1 although the
    // text keeps the real figures.
    EXPECT_FLOAT_EQ(*row.progress, c.fraction);
    EXPECT_EQ(row.colour, kMessageNormalColour);
    EXPECT_FALSE(row.body || row.button);
  }
}

TEST_F(BuildSceneTest, LongProgressLineIsShortenedBesideItsDetail) {
  // A Portuguese line with the longest figures, beside no detail (width 432)
  // and beside the widest one.
  for (const auto& p : {figures(999999999999, 999999999999, std::nullopt, std::nullopt),
                        figures(999999999999, 999999999999, 999999999999, 3599)}) {
    const Scene scene = build_with(EngineState::with_progress(p), Language::PtBr);
    // The full line is rebuilt from the text table, because the scene holds only the shortened
    // form.
    const std::string line =
        fill_placeholders(ui_text(TextKey::ProgressLine, Language::PtBr),
                          {"Atualizando", format_bytes(p.done, Language::PtBr), format_bytes(p.total, Language::PtBr)});
    // The gap of 12 is taken off even when the detail is empty, hence 444 - 0 - 12 = 432.
    const float width = 444 - regular12(scene.message.detail) - 12;
    EXPECT_EQ(scene.message.title, cut(FontWeight::Bold, line, 13, width));
    // Measures the result itself, so a fault in the shortening function can't hide behind the
    // equal strings above.
    EXPECT_LE(measure_text(skin(), FontWeight::Bold, scene.message.title, 13), width);
  }
}

TEST_F(BuildSceneTest, StatusCard) {
  struct Case {
    std::optional<ServerStatus> status;
    std::string title;
    std::vector<std::string> lines;
    std::uint32_t colour;
  };
  // No status yet and an unavailable one share the neutral colour but not the title. Only a count
  // of 1 takes the singular, so 0 reads "0 players". A maintenance text made up of blanks, a
  // no-break space included, counts as empty and gets the standard sentence instead.
  const std::vector<Case> cases{
      {std::nullopt, "Checking server", {}, kStatusNeutralColour},
      {ServerStatus::online(1), "Online", {"1 player"}, kStatusOnlineColour},
      {ServerStatus::online(0), "Online", {"0 players"}, kStatusOnlineColour},
      {ServerStatus::online(1000000), "Online", {"1000000 players"}, kStatusOnlineColour},
      {ServerStatus::offline(7), "Offline", {}, kStatusOfflineColour},
      {ServerStatus::maintenance("Back at noon."), "Maintenance", {"Back at noon."}, kStatusMaintenanceColour},
      {ServerStatus::maintenance("   "),
       "Maintenance",
       {"Start returns when maintenance ends."},
       kStatusMaintenanceColour},
      {ServerStatus::maintenance(""),
       "Maintenance",
       {"Start returns when maintenance ends."},
       kStatusMaintenanceColour},
      {ServerStatus::maintenance("\u00a0\t\n"),
       "Maintenance",
       {"Start returns when maintenance ends."},
       kStatusMaintenanceColour},
      {ServerStatus::unavailable(), "Status unavailable", {}, kStatusNeutralColour},
  };
  for (const Case& c : cases) {
    UiModel m = model();
    m.status = c.status;
    refresh_view(m);
    const StatusCard card = build(m).status_card;
    SCOPED_TRACE(c.title);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.lines, c.lines);
    EXPECT_EQ(card.colour, c.colour);
    float width = measure_text(skin(), FontWeight::Bold, c.title, 13) + 20;
    for (const auto& line : c.lines) width = std::max(width, regular12(line));
    const float n = static_cast<float>(c.lines.size());
    // The wider of the title plus 20 and the longest line sets the width, with 30 added around it.
    // The height is 34 with no lines; one line makes it 34 + 16 + 2 = 52, the 2 being added once
    // and not per line.
    EXPECT_EQ(card.box, rounded(16, 96, 112, width + 30, 34 + 16 * n + (c.lines.empty() ? 0 : 2)));
  }
}

TEST_F(BuildSceneTest, LongMaintenanceMessageKeepsFourLines) {
  std::string message;
  for (int i = 0; i < 9; ++i) message += "Servers restart for the patch tonight. ";
  const std::vector<std::string> wrapped = wrap_text(skin(), FontWeight::Regular, message, 12, 256);
  // Guards the test's own premise: with six or more wrapped lines, the limit of four certainly
  // drops some text.
  ASSERT_GE(wrapped.size(), 6U);
  UiModel m = model();
  m.status = ServerStatus::maintenance(message);
  refresh_view(m);
  const StatusCard card = build(m).status_card;
  ASSERT_EQ(card.lines.size(), 4U);
  EXPECT_EQ(card.lines[0], wrapped[0]);
  EXPECT_EQ(card.lines[2], wrapped[2]);
  // The mark is added before the cut, so it shows even when the fourth line has room to spare. If
  // the line is then too wide, the cut shortens it to 256 and ends it with a mark of its own.
  EXPECT_EQ(card.lines[3], cut(FontWeight::Regular, wrapped[3] + " \u2026", 12, 256));
  EXPECT_TRUE(card.lines[3].ends_with("\u2026"));
  EXPECT_EQ(card.box.height, 34 + 16 * 4 + 2);
}

TEST_F(BuildSceneTest, SettingsPanel) {
  for (const Language language : {Language::En, Language::PtBr}) {
    UiModel m = model(language);
    m.overlay = OverlayLevel::Settings;
    m.close_after_start = false;
    // The same model is built twice, first with neither game version nor install location, then
    // with both, so the differences between the two panels come from those two fields.
    const Scene without_version = build(m);
    m.game_version = "2026.11.0";
    m.install_location = "/games/orvalis";
    const Scene with_version = build(m);

    const OverlayView& panel = *with_version.overlay;
    EXPECT_EQ(panel.title, ui_text(TextKey::Settings, language));
    EXPECT_TRUE(panel.lines.empty());
    EXPECT_EQ(panel.panel, rounded(16, 92, 112, 340, 262));
    ASSERT_EQ(panel.rows.size(), 6U);
    EXPECT_EQ(panel.rows[2].value, RowValue::value_text("/games/orvalis"));
    EXPECT_TRUE(panel.rows[2].enabled);
    // With no location the row shows a placeholder and is off, even though the engine is ready.
    EXPECT_EQ(without_version.overlay->rows[2].value,
              RowValue::value_text(std::string(ui_text(TextKey::NotAvailableYet, language))));
    EXPECT_FALSE(without_version.overlay->rows[2].enabled);
    EXPECT_EQ(panel.rows[3].value, RowValue::language_chips());
    EXPECT_EQ(panel.rows[3].kind, HitKind::Inert);
    EXPECT_EQ(panel.rows[5].value, RowValue::toggle(false));
    EXPECT_EQ(panel.rows[5].label, ui_text(TextKey::CloseAfterStart, language));

    // The launcher version is written out here, so a change of kLauncherVersion needs a change in
    // this test too.
    EXPECT_EQ(without_version.overlay->footer, "Launcher 0.1.0");
    EXPECT_EQ(panel.footer,
              language == Language::En ? "Launcher 0.1.0, game 2026.11.0" : "Launcher 0.1.0, jogo 2026.11.0");

    ASSERT_EQ(panel.chips.size(), 2U);
    const ButtonRecord& en = panel.chips[0];
    const ButtonRecord& pt = panel.chips[1];
    EXPECT_EQ(en.label, "English");
    EXPECT_EQ(pt.label, "Português");
    // Chips are placed from the right: English ends at x 418 and Português ends 6 before English
    // begins. A label 44 wide gives a chip of 66 at x 352, so the other ends at 346. At y 250 and
    // 24 high, the chip sits centred in the 32-high language row that starts at 246.
    EXPECT_EQ(en.box, rounded(12, 418 - (bold12("English") + 22), 250, bold12("English") + 22, 24));
    EXPECT_EQ(pt.box.x + pt.box.width, en.box.x - 6);
    EXPECT_EQ(pt.box.y, 250);
    EXPECT_EQ(en.active, language == Language::En);
    EXPECT_EQ(pt.active, language == Language::PtBr);
    EXPECT_EQ(pt.index, 1);
  }
}

TEST_F(BuildSceneTest, UninstallDialogEndsAtTheSameLine) {
  for (const Language language : {Language::En, Language::PtBr}) {
    UiModel m = model(language);
    m.overlay = OverlayLevel::UninstallDialog;
    m.state = EngineState::checking();
    refresh_view(m);
    // Copied out by value because the Scene is a temporary; a reference through the optional would
    // dangle after this line.
    const OverlayView dialog = *build(m).overlay;
    const std::vector<std::string> lines =
        wrap_text(skin(), FontWeight::Regular, ui_text(TextKey::UninstallExplanation, language), 12, 308);
    EXPECT_EQ(dialog.lines, lines);
    EXPECT_EQ(dialog.title, language == Language::En ? "Uninstall Orvalis?" : "Desinstalar Orvalis?");
    const float height = 17.0F * static_cast<float>(lines.size()) + 158;
    // The bottom edge stays at 374, the same as the settings panel's 112 + 262, and the panel
    // grows upwards with its text. Four lines give a height of 4 * 17 + 158 = 226 and a top of 374
    // - 226 = 148. This is what lets the rows keep fixed positions in both languages.
    EXPECT_EQ(dialog.panel, rounded(16, 92, 374 - height, 340, height));
    ASSERT_EQ(dialog.rows.size(), 3U);
    EXPECT_EQ(dialog.rows[0].value, RowValue::plain());
    EXPECT_EQ(dialog.rows[1].value, RowValue::danger());
    EXPECT_FALSE(dialog.rows[0].enabled);  // actions off while checking
    EXPECT_FALSE(dialog.rows[1].enabled);
    // Cancel doesn't depend on the engine, so the dialog can be left while the other two rows are
    // off.
    EXPECT_TRUE(dialog.rows[2].enabled);
    EXPECT_TRUE(dialog.chips.empty());
    EXPECT_TRUE(dialog.footer.empty());
  }
}

TEST_F(BuildSceneTest, StartButtonAndNews) {
  struct Case {
    EngineState state;
    std::string label;
    bool enabled;
  };
  // The last three cases differ only in the progress kind, which alone must pick the label. Using
  // Portuguese also shows that the label comes from the text table for the chosen language.
  const std::vector<Case> cases{
      {EngineState::ready(), "Iniciar", true},
      {EngineState::checking(), "Aguarde", false},
      {EngineState::with_progress(figures(1, 2, std::nullopt, std::nullopt, kInstallProgress)), "Instalando", false},
      {EngineState::with_progress(figures(1, 2, std::nullopt, std::nullopt, kUpdateProgress)), "Atualizando", false},
      {EngineState::with_progress(figures(1, 2, std::nullopt, std::nullopt, kRepairProgress)), "Reparando", false},
  };
  for (const Case& c : cases) {
    const Scene scene = build_with(c.state, Language::PtBr);
    EXPECT_EQ(scene.start_label, c.label);
    EXPECT_EQ(scene.start_enabled, c.enabled);
  }

  UiModel m = model();
  std::vector<NewsPost> posts;
  // Eight posts make the content taller than the 188-high viewport; with too few there would be no
  // scrollbar to find and no room for the scroll offset.
  for (int i = 0; i < 8; ++i) posts.push_back({"Title", "Body text of a post", "GM", "2026-01-01"});
  m.news = NewsFeed::of_posts(posts);
  m.news_scroll = 40.4F;
  refresh_view(m);
  const Scene first = build(m);
  const Scene second = build(m);
  EXPECT_EQ(first.news, second.news);  // one layout shared by both frames
  EXPECT_EQ(first.news_viewport, (LayoutBox{0, 0, 0, 0, 530, 98, 246, 188}));
  // The requested 40.4 comes back as a whole number.
  EXPECT_EQ(first.news_scroll, 40);
  EXPECT_TRUE(first.scrollbar.has_value());
}

}  // namespace
}  // namespace ov
