// The window's own model. The window never asks the engine anything: it
// keeps the last state, status and news that reached it as UiEvents, the
// settings echoes, and its own interaction state. The model belongs to the
// window's event-loop thread; other threads reach it only by posting events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/language.h"
#include "common/layout.h"
#include "engine/commands.h"
#include "engine/feed.h"
#include "engine/state.h"
#include "fetch/panel.h"
#include "ui/view.h"

namespace ov {

// A pointer target as the model remembers it: the kind and, for links and
// language chips, which one. None when nothing is hovered or pressed.
struct HitTarget {
  HitKind kind = HitKind::None;
  std::uint8_t index = 0;

  friend bool operator==(const HitTarget&, const HitTarget&) = default;
};

enum class OverlayLevel : std::uint8_t { None = 0, Settings = 1, UninstallDialog = 2 };

// The look of the window chrome; the preview modes choose it.
enum class PlatformLook : std::uint8_t { Windows = 0, Linux = 1 };

struct UiModel {
  ViewState view;  // always derive_view of state, status and news
  std::optional<std::string> install_location;
  std::optional<std::string> game_version;
  NewsFeed news;
  std::optional<ServerStatus> status;
  EngineState state;
  float news_scroll = 0;  // canvas units from the top of the news list; not clamped
  HitTarget hovered;
  HitTarget pressed;
  Language language = Language::En;
  bool close_after_start = true;
  bool links_enabled = false;
  bool discord_link = false;
  PlatformLook platform = PlatformLook::Linux;
  OverlayLevel overlay = OverlayLevel::None;
};

// The model a window starts with: "checking", no status, news loading.
UiModel new_ui_model(Language language);

// Derives the view again from the model's state, status and news. Whoever
// changes one of the three without update_model calls it.
void refresh_view(UiModel& model);

// Applies one event. Art, ComeForward and Quit are the window's to act on
// and change nothing here. Does not ask for a redraw.
void update_model(UiModel& model, UiEvent event);

// The read-only view of the model that one frame is built and painted from.
// It borrows from the model and must not outlive it or a change to it.
struct PaintContext {
  std::optional<std::string_view> install_location;
  std::optional<std::string_view> game_version;
  const UiModel& model;
  float news_scroll = 0;
  HitTarget hovered;
  HitTarget pressed;
  OverlayLevel overlay = OverlayLevel::None;
  Language language = Language::En;
  bool close_after_start = false;
  bool links_enabled = false;
  bool discord_link = false;
  PlatformLook platform = PlatformLook::Linux;
};

PaintContext paint_context(const UiModel& model);

}  // namespace ov
