// What the window shows, derived from the three engine-side facts it was told
// (the engine state, the server status, the news). derive_view is pure; the
// scene builder reads only a ViewState and the model's plain fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/feed.h"
#include "engine/state.h"
#include "fetch/panel.h"

namespace ov {

// What the status area along the bottom bar shows. Fields that do not belong
// to the kind keep their defaults, so whole views compare with ==.
struct ScreenView {
  enum class Kind : std::uint8_t {
    Checking,
    Progress,  // progress, progress_kind
    Ready,
    UpdateFailed,  // failure
    NoHost,        // installed
    NeedsRepair,
    GameRunning,  // known
    Uninstalling,
    Uninstalled,  // outcome
  };
  Kind kind = Kind::Checking;
  ov::Progress progress;
  // Which of the three progress states it was: kInstallProgress,
  // kUpdateProgress or kRepairProgress.
  std::uint8_t progress_kind = kInstallProgress;
  FailureKind failure = FailureKind::Other;
  bool installed = false;
  bool known = false;
  UninstallOutcome outcome;

  friend bool operator==(const ScreenView&, const ScreenView&) = default;
};

// The server-status card's content.
struct StatusView {
  enum class Kind : std::uint8_t {
    Checking,     // no status has arrived yet
    Online,       // players
    Offline,      // players
    Maintenance,  // message
    Unavailable,
  };
  Kind kind = Kind::Checking;
  std::uint32_t players = 0;
  std::string message;

  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// The Start button's label; the words come from the text table.
enum class StartLabel : std::uint8_t { Start = 0, Wait = 1, Installing = 2, Updating = 3, Repairing = 4 };

struct ViewState {
  ScreenView screen;
  NewsFeed news;
  StatusView status;
  bool start_enabled = false;
  StartLabel start_label = StartLabel::Wait;
  // The settings panel's repair, uninstall and install-location rows.
  bool actions_enabled = false;

  friend bool operator==(const ViewState&, const ViewState&) = default;
};

// A no-host state shows the status as unavailable whatever status was given,
// and maintenance disables Start in the states that could otherwise start.
ViewState derive_view(const EngineState& state, const std::optional<ServerStatus>& status, const NewsFeed& news);

std::vector<NewsPost> clone_news_posts(const std::vector<NewsPost>& posts);

}  // namespace ov
