/*
 * Turns the engine state, the server status and the news into the one ViewState that the window
 * shows. The status is worked out first, because the step that fills the screen and the Start
 * button reads the finished status to learn whether maintenance is on. Nothing is kept between
 * calls, so equal inputs give equal views.
 */
#include "ui/view.h"

namespace ov {
namespace {

StatusView status_view(const EngineState& state, const std::optional<ServerStatus>& status) {
  using Kind = StatusView::Kind;
  // Must come before the test for a missing status, or a launcher without a host would show
  // Checking when no status has arrived.
  if (state.kind == EngineState::Kind::NoHost) return {Kind::Unavailable, 0, {}};
  if (!status) return {Kind::Checking, 0, {}};
  switch (status->kind) {
    case ServerStatus::Kind::Online:
      return {Kind::Online, status->players, {}};
    case ServerStatus::Kind::Offline:
      return {Kind::Offline, status->players, {}};
    case ServerStatus::Kind::Maintenance:
      return {Kind::Maintenance, 0, status->message};
    case ServerStatus::Kind::Unavailable:
      return {Kind::Unavailable, 0, {}};
  }
  // Reached only if the kind holds a value outside the enum; the switch has a case for each named
  // one.
  return {Kind::Unavailable, 0, {}};
}

NewsFeed copy_feed(const NewsFeed& news) {
  switch (news.kind) {
    case NewsFeed::Kind::Loading:
      return NewsFeed::loading();
    case NewsFeed::Kind::Unavailable:
      return NewsFeed::unavailable();
    case NewsFeed::Kind::Posts:
      return NewsFeed::of_posts(clone_news_posts(news.posts));
  }
  return NewsFeed::unavailable();
}

ScreenView screen_of(ScreenView::Kind kind) {
  ScreenView screen;
  screen.kind = kind;
  return screen;
}

// The kind comes from the caller's state, not from the kind inside state.progress, which may be
// another number.
ScreenView progress_screen(const EngineState& state, std::uint8_t progress_kind) {
  ScreenView screen = screen_of(ScreenView::Kind::Progress);
  screen.progress = state.progress;
  screen.progress_kind = progress_kind;
  return screen;
}

// Fills screen, start_enabled, start_label and actions_enabled by the state.
void apply_state(ViewState& view, const EngineState& state) {
  using S = EngineState::Kind;
  using V = ScreenView::Kind;
  // Needs view.status to be filled already. Without a host that status is Unavailable, so
  // maintenance is false there.
  const bool maintenance = view.status.kind == StatusView::Kind::Maintenance;
  // Defaults for the cases that set less. GameRunning, for example, sets only its screen and so
  // shows a Start label on a disabled button.
  view.start_label = StartLabel::Start;
  view.start_enabled = false;
  view.actions_enabled = false;
  switch (state.kind) {
    case S::Checking:
      view.screen = screen_of(V::Checking);
      view.start_label = StartLabel::Wait;
      return;
    case S::Installing:
      view.screen = progress_screen(state, kInstallProgress);
      view.start_label = StartLabel::Installing;
      return;
    case S::Updating:
      view.screen = progress_screen(state, kUpdateProgress);
      view.start_label = StartLabel::Updating;
      return;
    case S::Repairing:
      view.screen = progress_screen(state, kRepairProgress);
      view.start_label = StartLabel::Repairing;
      return;
    case S::Ready:
      view.screen = screen_of(V::Ready);
      view.start_enabled = !maintenance;
      view.actions_enabled = true;
      return;
    case S::UpdateFailed:
      view.screen = screen_of(V::UpdateFailed);
      view.screen.failure = state.failure;
      // A build below the minimum or unfinished cannot start, yet it keeps its actions; only
      // BuildState::None turns those off.
      view.start_enabled = state.build == BuildState::Playable && !maintenance;
      view.actions_enabled = state.build != BuildState::None;
      return;
    case S::NoHost:
      view.screen = screen_of(V::NoHost);
      view.screen.installed = state.installed;
      view.start_enabled = state.installed;
      view.actions_enabled = state.installed;
      return;
    case S::NeedsRepair:
      view.screen = screen_of(V::NeedsRepair);
      // Start stays off, but the actions stay on so that Repair can be chosen.
      view.actions_enabled = true;
      return;
    case S::GameRunning:
      view.screen = screen_of(V::GameRunning);
      view.screen.known = state.known;
      return;
    case S::Uninstalling:
      view.screen = screen_of(V::Uninstalling);
      view.start_label = StartLabel::Wait;
      return;
    case S::Uninstalled:
      view.screen = screen_of(V::Uninstalled);
      view.screen.outcome = state.outcome;
      return;
  }
}

}  // namespace

std::vector<NewsPost> clone_news_posts(const std::vector<NewsPost>& posts) { return posts; }

ViewState derive_view(const EngineState& state, const std::optional<ServerStatus>& status, const NewsFeed& news) {
  ViewState view;
  view.status = status_view(state, status);
  view.news = copy_feed(news);
  apply_state(view, state);
  return view;
}

}  // namespace ov
