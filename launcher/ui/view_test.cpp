/*
 * Checks derive_view against tables: one row for each engine state with the view it should give,
 * one for each server status, and a test that crosses the two. Separate tests cover the details a
 * screen carries and the copying of the news.
 */
#include "ui/view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ov {
namespace {

using Screen = ScreenView::Kind;

// Done and total are fixed at 1 of 2; only the kind matters to the callers, since it decides which
// progress state with_progress gives.
Progress progress_of(std::uint8_t kind) {
  Progress p;
  p.done = 1;
  p.total = 2;
  p.kind = kind;
  return p;
}

// One engine state and what the view should show for it. Start has two columns because maintenance
// can change it: ready expects true normally and false during maintenance.
struct StateCase {
  std::string name;
  EngineState state;
  Screen screen;
  bool start;              // Start live while the servers are not in maintenance
  bool start_maintenance;  // Start live during maintenance
  StartLabel label;
  bool actions;
};

std::vector<StateCase> state_cases() {
  // Kind 7 stands for a value other than 0 and 1. The table expects 0 to give installing, 1
  // updating and this one repairing.
  const Progress p{.rate = 5, .eta = 9, .done = 10, .total = 20, .kind = 7};
  // Builds the same failure for each BuildState, so the four failed rows differ only in the build,
  // which decides Start and the actions.
  auto failed = [](BuildState b) { return EngineState::update_failed(FailureKind::Corrupt, b); };
  return {
      {"checking", EngineState::checking(), Screen::Checking, false, false, StartLabel::Wait, false},
      {"installing", EngineState::with_progress(progress_of(0)), Screen::Progress, false, false, StartLabel::Installing,
       false},
      {"updating", EngineState::with_progress(progress_of(1)), Screen::Progress, false, false, StartLabel::Updating,
       false},
      {"repairing", EngineState::with_progress(p), Screen::Progress, false, false, StartLabel::Repairing, false},
      {"ready", EngineState::ready(), Screen::Ready, true, false, StartLabel::Start, true},
      {"failed-none", failed(BuildState::None), Screen::UpdateFailed, false, false, StartLabel::Start, false},
      {"failed-below", failed(BuildState::BelowMinimum), Screen::UpdateFailed, false, false, StartLabel::Start, true},
      {"failed-playable", failed(BuildState::Playable), Screen::UpdateFailed, true, false, StartLabel::Start, true},
      {"failed-unfinished", failed(BuildState::Unfinished), Screen::UpdateFailed, false, false, StartLabel::Start,
       true},
      // No host shows the status as unavailable, so maintenance never reaches it.
      {"no-host-installed", EngineState::no_host(true), Screen::NoHost, true, true, StartLabel::Start, true},
      {"no-host-empty", EngineState::no_host(false), Screen::NoHost, false, false, StartLabel::Start, false},
      {"needs-repair", EngineState::needs_repair(), Screen::NeedsRepair, false, false, StartLabel::Start, true},
      {"game-running", EngineState::game_running(true), Screen::GameRunning, false, false, StartLabel::Start, false},
      {"game-unknown", EngineState::game_running(false), Screen::GameRunning, false, false, StartLabel::Start, false},
      {"uninstalling", EngineState::uninstalling(), Screen::Uninstalling, false, false, StartLabel::Wait, false},
      {"uninstalled", EngineState::uninstalled(UninstallOutcome::kept("/k")), Screen::Uninstalled, false, false,
       StartLabel::Start, false},
  };
}

// A status as given and the card it should produce. The no-host states override the shown part, so
// the test replaces it for them.
struct StatusCase {
  std::optional<ServerStatus> given;
  StatusView shown;  // outside no-host
};

// Includes the case of no status at all, which must read as Checking and not as Unavailable.
std::vector<StatusCase> status_cases() {
  using K = StatusView::Kind;
  return {
      {std::nullopt, {K::Checking, 0, {}}},
      {ServerStatus::online(12), {K::Online, 12, {}}},
      {ServerStatus::offline(3), {K::Offline, 3, {}}},
      {ServerStatus::maintenance("back soon"), {K::Maintenance, 0, "back soon"}},
      {ServerStatus::unavailable(), {K::Unavailable, 0, {}}},
  };
}

// Runs 16 states against 5 statuses, 80 views in all, so a rule that holds for one status but
// breaks for another is caught.
TEST(DeriveView, EveryStateWithEveryStatus) {
  const NewsFeed news = NewsFeed::of_posts({NewsPost{"t", "c", "a", "d"}});
  for (const StateCase& sc : state_cases()) {
    for (const StatusCase& st : status_cases()) {
      // Names the pair in a failure message, since the same checks run for all pairs.
      SCOPED_TRACE(sc.name + " / status " + (st.given ? st.given->debug_text() : "none"));
      const ViewState view = derive_view(sc.state, st.given, news);
      const bool no_host = sc.state.kind == EngineState::Kind::NoHost;
      const StatusView expected_status = no_host ? StatusView{StatusView::Kind::Unavailable, 0, {}} : st.shown;
      EXPECT_EQ(view.status, expected_status);
      EXPECT_EQ(view.screen.kind, sc.screen);
      // Read from the expected status, not the given one. Without a host, a given maintenance
      // status is shown as Unavailable, so the normal Start column applies and an installed game
      // can still start.
      const bool maintenance = expected_status.kind == StatusView::Kind::Maintenance;
      EXPECT_EQ(view.start_enabled, maintenance ? sc.start_maintenance : sc.start);
      EXPECT_EQ(view.start_label, sc.label);
      EXPECT_EQ(view.actions_enabled, sc.actions);
      EXPECT_EQ(view.news, news);
    }
  }
}

TEST(DeriveView, ScreensCarryTheirDetail) {
  const Progress p{.rate = 5, .eta = 9, .done = 10, .total = 20, .kind = 7};
  const ViewState repairing = derive_view(EngineState::with_progress(p), std::nullopt, NewsFeed::loading());
  EXPECT_EQ(repairing.screen.progress, p);  // passed on unchanged for the scene to format
  // The progress itself says kind 7, while the screen must carry the constant for the repairing
  // state.
  EXPECT_EQ(repairing.screen.progress_kind, kRepairProgress);

  const ViewState updating = derive_view(EngineState::with_progress(progress_of(1)), std::nullopt, NewsFeed::loading());
  EXPECT_EQ(updating.screen.progress_kind, kUpdateProgress);

  EXPECT_EQ(derive_view(EngineState::update_failed(FailureKind::DiskFull, BuildState::Playable), std::nullopt,
                        NewsFeed::loading())
                .screen.failure,
            FailureKind::DiskFull);
  EXPECT_TRUE(derive_view(EngineState::no_host(true), std::nullopt, NewsFeed::loading()).screen.installed);
  EXPECT_FALSE(derive_view(EngineState::game_running(false), std::nullopt, NewsFeed::loading()).screen.known);
  // Uses an outcome with its own count and path, so a default outcome left in the screen would not
  // compare equal.
  const UninstallOutcome outcome = UninstallOutcome::not_all_removed(3, "/data/a");
  EXPECT_EQ(derive_view(EngineState::uninstalled(outcome), std::nullopt, NewsFeed::loading()).screen.outcome, outcome);
}

TEST(DeriveView, CopiesEveryFeedKind) {
  // A feed with no posts is tested beside one with two, since an empty list must come through as
  // it is and not turn into the loading or unavailable feed.
  for (const NewsFeed& feed : {NewsFeed::loading(), NewsFeed::unavailable(), NewsFeed::of_posts({}),
                               NewsFeed::of_posts({{"a", "b", "c", "d"}, {"e", "f", "g", "h"}})}) {
    EXPECT_EQ(derive_view(EngineState::ready(), std::nullopt, feed).news, feed);
  }
}

}  // namespace
}  // namespace ov
