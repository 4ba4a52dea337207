/*
 * Checks how a pointer position in the window becomes a change in the UI model or a command for
 * the launcher. The early tests take the path in pieces: window pixels to canvas points, points
 * against single shapes, then points against an ordered list of regions. The later ones share
 * Targets, a made-up layout, and ready_model, a model in the ready state, and feed presses,
 * releases, hovers, wheel turns and Escape to the input functions. A click needs both halves in
 * order: the press records a target in the model, and the release decides whether a command comes
 * out. Most checks are tables of cases run through one loop, so a new case is usually a new row.
 */
#include "ui/window_input.h"

#include <gtest/gtest.h>

#include <functional>

namespace ov {
namespace {

using Kind = ui::Command::Kind;

// The canvas is 860 by 540. The scale s is the smaller of w/860 and h/540, the spare space is
// split into equal bands, and a point maps to (pixel - offset) / s. For a 1000 x 540 window s is 1
// and the offset is (1000 - 860) / 2 = 70, so pixel 70 lands on canvas x 0.
TEST(FrameToCanvas, ScalesAndLetterboxesWithOffsetsRoundedHalfAwayFromZero) {
  struct Case {
    std::uint32_t w, h;
    double px, py;
    CanvasPoint expected;
  };
  const Case cases[] = {
      {860, 540, 10, 20, {10, 20}},       {1720, 1080, 0, 0, {0, 0}},  // s = 2, no offset
      {1720, 1080, 860, 540, {430, 270}}, {1000, 540, 70, 0, {0, 0}},  // s = 1, ox = 70
      {860, 600, 0, 30, {0, 0}},                                       // oy = 30
      {861, 540, 1, 0, {0, 0}},                                        // ox = 0.5 rounds to 1
      {430, 270, 0, 0, {0, 0}},                                        // s = 0.5
      {1000, 540, 0, 0, {-70, 0}},                                     // the band maps outside the canvas
  };
  for (const Case& c : cases) {
    const auto p = frame_to_canvas(c.px, c.py, c.w, c.h);
    // ASSERT rather than EXPECT, because the next lines dereference p and an empty optional must
    // end the test first.
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(p->x, c.expected.x) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(p->y, c.expected.y) << c.w << "x" << c.h;
  }
  // A window with no width has no usable scale, so the answer is empty rather than a point.
  EXPECT_FALSE(frame_to_canvas(1, 1, 0, 540));
}

TEST(BoxContainsPoint, EdgesAndRoundedCorners) {
  // The last four numbers are x, y, width and height, so this box spans x 10 to 40 and y 20 to 60.
  // The left and top edges belong to it, the right and bottom ones do not, so boxes that touch
  // never both claim a point.
  const LayoutBox square{0, 0, 0, 0, 10, 20, 30, 40};
  struct Case {
    LayoutBox box;
    CanvasPoint p;
    bool inside;
  };
  // Worked for the card at 516, 66: a top-left radius of 16 puts the arc's centre at (532, 82).
  // The point (517, 67) is 15 away on both axes, about 21.2 in all, so it is outside; (532, 67) is
  // straight above the centre by 15 and inside.
  const Case cases[] = {
      {square, {10, 20}, true},  // top-left corner itself
      {square, {39.9F, 59.9F}, true},
      {square, {40, 30}, false},  // right edge
      {square, {20, 60}, false},  // bottom edge
      {square, {9.9F, 30}, false},
      {kNewsCardBox, {517, 67}, false},  // cut off by the radius-16 corner
      {kNewsCardBox, {516 + 16, 67}, true},
      {kNewsCardBox, {789, 67}, false},  // radius 22 at the top right
      {kNewsCardBox, {789, 90}, true},
      {kNewsCardBox, {520, 290}, false},  // bottom left
      {kNewsCardBox, {650, 180}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(box_contains_point(c.box, c.p), c.inside) << c.p.x << "," << c.p.y;
}

TEST(HitTest, FirstContainingRegionWinsAndTheCircleRimCounts) {
  // The order is front to back. The circle lies within the box and the box within the whole
  // window, so each probe below shows which region answers first.
  const std::vector<HitRegion> regions = {
      {HitCircle{100, 100, 50}, HitKind::Start, 0, true},
      {LayoutBox{0, 0, 0, 0, 0, 0, 200, 200}, HitKind::Inert, 0, false},
      {WholeWindow{}, HitKind::WindowBody, 0, true},
  };
  EXPECT_EQ(hit_test(regions, {150, 100}), (HitResult{HitKind::Start, 0, true}));  // on the rim
  // One unit past the rim falls through to the box. A disabled region still answers and hides what
  // is behind it; the result only carries enabled = false.
  EXPECT_EQ(hit_test(regions, {151, 100}), (HitResult{HitKind::Inert, 0, false}));
  // WholeWindow has no bounds, so it takes even points outside the canvas, such as those in the
  // letterbox bands.
  EXPECT_EQ(hit_test(regions, {-50, 900}), (HitResult{HitKind::WindowBody, 0, true}));
  // Without the WholeWindow entry a point can miss everything, and the result is then empty.
  EXPECT_FALSE(hit_test(std::span(regions).first(2), {300, 300}));
}

// A row of 10 x 10 boxes, one per target, in front of the window body.
struct Targets {
  std::vector<HitRegion> regions;

  Targets() {
    // The index tells apart targets that share a kind: three links and two language chips. The
    // others use 0.
    const std::pair<HitKind, std::uint8_t> row[] = {
        {HitKind::Start, 0},
        {HitKind::Retry, 0},
        {HitKind::Close, 0},
        {HitKind::Minimise, 0},
        {HitKind::Link, 0},
        {HitKind::Link, 1},
        {HitKind::Link, 2},
        {HitKind::Settings, 0},
        {HitKind::Repair, 0},
        {HitKind::Uninstall, 0},
        {HitKind::InstallLocation, 0},
        {HitKind::LanguageChip, 0},
        {HitKind::LanguageChip, 1},
        {HitKind::OpenLogs, 0},
        {HitKind::CloseAfterStart, 0},
        {HitKind::UninstallKeepFiles, 0},
        {HitKind::UninstallEverything, 0},
        {HitKind::Cancel, 0},
        {HitKind::Inert, 0},
    };
    float x = 0;
    // Boxes are 10 wide and start 20 apart, which leaves gaps of 10. The 19 targets end at x =
    // 370, clear of kEmpty at x = 400.
    for (auto [kind, index] : row) {
      regions.push_back({LayoutBox{0, 0, 0, 0, x, 0, 10, 10}, kind, index, true});
      x += 20;
    }
    regions.push_back({LayoutBox{0, 0, 0, 0, 516, 66, 274, 228}, HitKind::NewsCard, 0, true});
    // A second Repair, away from the row, for presses on a disabled target. Its centre is
    // kDisabledRepair, so the two must move together.
    regions.push_back({LayoutBox{0, 0, 0, 0, 0, 400, 10, 10}, HitKind::Repair, 0, false});  // disabled
    // Must stay last: the first containing region wins, and this one contains every point.
    regions.push_back({WholeWindow{}, HitKind::WindowBody, 0, true});
  }
  // Gives a point inside the first enabled box of that kind and index: the centre of a 10 x 10
  // box, or (521, 71) for the larger news card. The disabled Repair is skipped.
  CanvasPoint at(HitKind kind, std::uint8_t index = 0) const {
    for (const HitRegion& r : regions)
      if (r.kind == kind && r.index == index && r.enabled)
        if (const auto* box = std::get_if<LayoutBox>(&r.shape)) return {box->x + 5, box->y + 5};
    // No such box. The point still lies in WholeWindow, so a press there acts as one on the window
    // body rather than failing loudly.
    return {-1, -1};
  }
  static constexpr CanvasPoint kDisabledRepair{5, 405};
  static constexpr CanvasPoint kEmpty{400, 300};
};

// The common starting point: ready, in English, with no overlay open and both link switches on, so
// that a case only has to change what it is about.
UiModel ready_model() {
  UiModel model = new_ui_model(Language::En);
  model.state = EngineState::ready();
  model.links_enabled = true;
  model.discord_link = true;
  // The view is derived from the state, so it has to be refreshed after the state is assigned by
  // hand; with_state below does the same.
  refresh_view(model);
  return model;
}

TEST(PointerClicks, PressAndReleaseTurnIntoCommandsAndOverlayChanges) {
  // The same regions serve all the cases, whatever overlay is set. Which targets respond under an
  // overlay is therefore decided by the input functions from the model, not by leaving regions
  // out.
  const Targets t;
  struct Case {
    const char* name;
    std::function<void(UiModel&)> setup;
    CanvasPoint press;
    CanvasPoint release;
    // Empty when the click must send nothing, even if it changes the overlay.
    std::optional<ui::Command> command;
    OverlayLevel overlay_after;
  };
  auto with_state = [](EngineState state) {
    // Captures the state by value, since the returned function runs in the loop below, long after
    // the parameter is gone.
    return [state](UiModel& m) {
      m.state = state;
      refresh_view(m);
    };
  };
  auto overlay = [](OverlayLevel level) { return [level](UiModel& m) { m.overlay = level; }; };
  auto nothing = [](UiModel&) {};
  const auto None = OverlayLevel::None;
  const auto Settings = OverlayLevel::Settings;
  const auto Dialog = OverlayLevel::UninstallDialog;
  const Case cases[] = {
      {"start", nothing, t.at(HitKind::Start), t.at(HitKind::Start), ui::Command::of(Kind::Start), None},
      {"start while checking", with_state(EngineState::checking()), t.at(HitKind::Start), t.at(HitKind::Start),
       std::nullopt, None},
      {"press start, release retry", nothing, t.at(HitKind::Start), t.at(HitKind::Retry), std::nullopt, None},
      {"retry when ready", nothing, t.at(HitKind::Retry), t.at(HitKind::Retry), std::nullopt, None},
      {"retry without a host", with_state(EngineState::no_host(true)), t.at(HitKind::Retry), t.at(HitKind::Retry),
       ui::Command::of(Kind::Retry), None},
      {"one chip to the other", nothing, t.at(HitKind::LanguageChip, 0), t.at(HitKind::LanguageChip, 1), std::nullopt,
       None},
      {"chip", nothing, t.at(HitKind::LanguageChip, 1), t.at(HitKind::LanguageChip, 1),
       ui::Command::set_language(Language::PtBr), None},
      {"discord unknown", [](UiModel& m) { m.discord_link = false; }, t.at(HitKind::Link, 2), t.at(HitKind::Link, 2),
       std::nullopt, None},
      {"discord", nothing, t.at(HitKind::Link, 2), t.at(HitKind::Link, 2), ui::Command::open_link(LinkKind::Discord),
       None},
      {"website", nothing, t.at(HitKind::Link, 1), t.at(HitKind::Link, 1), ui::Command::open_link(LinkKind::Website),
       None},
      {"links off", [](UiModel& m) { m.links_enabled = false; }, t.at(HitKind::Link, 0), t.at(HitKind::Link, 0),
       std::nullopt, None},
      {"minimise", nothing, t.at(HitKind::Minimise), t.at(HitKind::Minimise), ui::Command::of(Kind::Minimize), None},
      {"settings opens", nothing, t.at(HitKind::Settings), t.at(HitKind::Settings), std::nullopt, Settings},
      {"settings closes", overlay(Settings), t.at(HitKind::Settings), t.at(HitKind::Settings), std::nullopt, None},
      {"settings closes the dialog", overlay(Dialog), t.at(HitKind::Settings), t.at(HitKind::Settings), std::nullopt,
       None},
      {"uninstall row", overlay(Settings), t.at(HitKind::Uninstall), t.at(HitKind::Uninstall), std::nullopt, Dialog},
      {"uninstall row, actions off",
       [](UiModel& m) {
         // The Uninstall region itself is enabled here, so it is the checking state in the model
         // that keeps the dialog from opening.
         m.overlay = OverlayLevel::Settings;
         m.state = EngineState::checking();
         refresh_view(m);
       },
       t.at(HitKind::Uninstall), t.at(HitKind::Uninstall), std::nullopt, Settings},
      {"repair", overlay(Settings), t.at(HitKind::Repair), t.at(HitKind::Repair), ui::Command::of(Kind::Repair), None},
      {"disabled repair keeps the panel", overlay(Settings), Targets::kDisabledRepair, Targets::kDisabledRepair,
       std::nullopt, Settings},
      {"cancel", overlay(Dialog), t.at(HitKind::Cancel), t.at(HitKind::Cancel), std::nullopt, Settings},
      {"keep files", overlay(Dialog), t.at(HitKind::UninstallKeepFiles), t.at(HitKind::UninstallKeepFiles),
       ui::Command::uninstall(true), None},
      {"delete everything", overlay(Dialog), t.at(HitKind::UninstallEverything), t.at(HitKind::UninstallEverything),
       ui::Command::uninstall(false), None},
      {"open logs", overlay(Settings), t.at(HitKind::OpenLogs), t.at(HitKind::OpenLogs),
       ui::Command::of(Kind::OpenLogs), Settings},
      {"install location", overlay(Settings), t.at(HitKind::InstallLocation), t.at(HitKind::InstallLocation),
       ui::Command::of(Kind::SetInstallLocation), Settings},
      {"close after start", overlay(Settings), t.at(HitKind::CloseAfterStart), t.at(HitKind::CloseAfterStart),
       ui::Command::set_close_after_start(false), Settings},
      {"inert panel", overlay(Settings), t.at(HitKind::Inert), t.at(HitKind::Inert), std::nullopt, Settings},
      {"empty space closes the panel", overlay(Settings), Targets::kEmpty, Targets::kEmpty, std::nullopt, None},
      {"news card closes the panel", overlay(Settings), t.at(HitKind::NewsCard), t.at(HitKind::NewsCard), std::nullopt,
       None},
      {"close button closes the panel and still closes", overlay(Dialog), t.at(HitKind::Close), t.at(HitKind::Close),
       ui::Command::of(Kind::Close), None},
      {"start under the panel only closes it", overlay(Settings), t.at(HitKind::Start), t.at(HitKind::Start),
       std::nullopt, None},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, because a click can change the state, the language and the
    // overlay.
    UiModel model = ready_model();
    c.setup(model);
    // A true result would mean that the press starts a window move. The cases that press empty
    // space or the news card have a panel open, so they expect false too.
    EXPECT_FALSE(on_pointer_press(model, t.regions, c.press)) << c.name;
    EXPECT_EQ(on_pointer_release(model, t.regions, c.release), c.command) << c.name;
    EXPECT_EQ(model.overlay, c.overlay_after) << c.name;
    // The release clears the pressed target even when it gives no command, as when Start is
    // pressed and Retry released; otherwise a stale press could pair with a later release.
    EXPECT_EQ(model.pressed.kind, HitKind::None) << c.name;
  }
}

TEST(PointerClicks, ClicksChangeTheModelAtOnce) {
  const Targets t;
  UiModel model = ready_model();
  model.overlay = OverlayLevel::UninstallDialog;
  on_pointer_press(model, t.regions, t.at(HitKind::UninstallKeepFiles));
  on_pointer_release(model, t.regions, t.at(HitKind::UninstallKeepFiles));
  // The release itself moves the model to Uninstalling, without waiting for word from the engine,
  // and the next check shows that the view was rebuilt to match.
  EXPECT_EQ(model.state.kind, EngineState::Kind::Uninstalling);
  EXPECT_EQ(model.view.screen.kind, ScreenView::Kind::Uninstalling);

  model = ready_model();
  on_pointer_press(model, t.regions, t.at(HitKind::LanguageChip, 1));
  on_pointer_release(model, t.regions, t.at(HitKind::LanguageChip, 1));
  EXPECT_EQ(model.language, Language::PtBr);
  model.overlay = OverlayLevel::Settings;
  on_pointer_press(model, t.regions, t.at(HitKind::CloseAfterStart));
  on_pointer_release(model, t.regions, t.at(HitKind::CloseAfterStart));
  EXPECT_FALSE(model.close_after_start);
}

TEST(PointerClicks, TheBodyAndTheNewsCardMoveTheWindowOnlyWithNoOverlay) {
  const Targets t;
  UiModel model = ready_model();
  for (CanvasPoint p : {Targets::kEmpty, t.at(HitKind::NewsCard)}) {
    EXPECT_TRUE(press_starts_move(model, t.regions, p));
    EXPECT_TRUE(on_pointer_press(model, t.regions, p));
    // A press that starts a move leaves no target recorded, so no click is left pending.
    EXPECT_EQ(model.pressed.kind, HitKind::None);
  }
  EXPECT_FALSE(press_starts_move(model, t.regions, t.at(HitKind::Start)));
  model.overlay = OverlayLevel::Settings;
  EXPECT_FALSE(press_starts_move(model, t.regions, t.at(HitKind::NewsCard)));
  EXPECT_EQ(model.overlay, OverlayLevel::Settings);  // the question changes nothing
  // With the panel open the same press only closes it, and does so at the press, before any
  // release.
  EXPECT_FALSE(on_pointer_press(model, t.regions, t.at(HitKind::NewsCard)));
  EXPECT_EQ(model.overlay, OverlayLevel::None);
}

TEST(Hover, RepaintsOnlyWhenTheTargetChanges) {
  Targets t;
  t.regions.insert(t.regions.begin(), {LayoutBox{0, 0, 0, 0, 0, 500, 10, 10}, HitKind::Start, 0, true});
  UiModel model = ready_model();
  struct Step {
    std::optional<CanvasPoint> p;
    bool changed;
    HitKind hovered;
  };
  const Step steps[] = {
      {Targets::kEmpty, true, HitKind::WindowBody},
      {CanvasPoint{401, 301}, false, HitKind::WindowBody},
      {t.at(HitKind::Start), true, HitKind::Start},
      {CanvasPoint{5, 505}, false, HitKind::Start},  // another Start region: same kind
      {t.at(HitKind::Link, 0), true, HitKind::Link},
      {t.at(HitKind::Link, 1), true, HitKind::Link},  // links differ by index
      {Targets::kDisabledRepair, true, HitKind::None},
      {std::nullopt, false, HitKind::None},
      {t.at(HitKind::Close), true, HitKind::Close},
      {std::nullopt, true, HitKind::None},  // the pointer left
  };
  // The steps share one model, so their order matters: each expected result compares with the
  // target the step before left. The disabled Repair clears the hover, so leaving the window right
  // after it changes nothing.
  for (const Step& s : steps) {
    EXPECT_EQ(update_hover(model, t.regions, s.p), s.changed) << int(s.hovered);
    EXPECT_EQ(model.hovered.kind, s.hovered);
  }
  EXPECT_TRUE(shows_hand_cursor(HitKind::Start));
  EXPECT_TRUE(shows_hand_cursor(HitKind::Cancel));
  EXPECT_FALSE(shows_hand_cursor(HitKind::Inert));
  EXPECT_FALSE(shows_hand_cursor(HitKind::None));
}

TEST(Wheel, ScrollsTheNewsWithinItsRangeOnlyOverTheCard) {
  struct Case {
    float content, old, delta, expected;
    bool changed;
  };
  // The new offset is old - delta, held between 0 and content - 188, or at 0 when the content is
  // shorter than that. With content 300 the limit is 112: from 100 a delta of -120 would reach 220
  // and stops at 112. A result equal to the old offset reports no change.
  const Case cases[] = {
      {300, 0, -40, 40, true}, {300, 100, -120, 112, true}, {300, 20, 40, 0, true},
      {100, 0, -40, 0, false}, {300, 112, -40, 112, false}, {300, 0, 40, 0, false},
  };
  const CanvasPoint card{650, 180};
  for (const Case& c : cases) {
    UiModel model = ready_model();
    model.news_scroll = c.old;
    EXPECT_EQ(scroll_news(model, card, c.delta, c.content, 188), c.changed) << c.old << " " << c.delta;
    EXPECT_FLOAT_EQ(model.news_scroll, c.expected);
  }
  UiModel model = ready_model();
  EXPECT_FALSE(scroll_news(model, {517, 67}, -40, 300, 188));  // the card's cut corner
  model.overlay = OverlayLevel::Settings;
  EXPECT_FALSE(scroll_news(model, card, -40, 300, 188));
  // Neither refused call, at the cut corner or under the panel, moved the offset.
  EXPECT_FLOAT_EQ(model.news_scroll, 0);
}

// The dialog falls back to the settings panel it was opened from, as Cancel does, while a click on
// empty space closes everything. False means that no overlay was left to close.
TEST(Escape, StepsBackOneOverlayAtATime) {
  UiModel model = ready_model();
  model.overlay = OverlayLevel::UninstallDialog;
  EXPECT_TRUE(escape_overlay(model));
  EXPECT_EQ(model.overlay, OverlayLevel::Settings);
  EXPECT_TRUE(escape_overlay(model));
  EXPECT_EQ(model.overlay, OverlayLevel::None);
  EXPECT_FALSE(escape_overlay(model));
}

}  // namespace
}  // namespace ov
