/*
 * Keeps the window's model in step with the events that reach it. An event is moved into the field
 * it concerns, and a new state, status or news also derives the view again. A frame is then
 * painted through a PaintContext, which copies the small values and borrows the strings from the
 * model.
 */
#include "ui/model.h"

#include <utility>

namespace ov {
namespace {

// An unset optional stays unset, while an empty string gives a set, empty view. The view points
// into the given string, so changing or destroying that string leaves it dangling.
std::optional<std::string_view> borrow(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

UiModel new_ui_model(Language language) {
  UiModel model;
  model.language = language;
  refresh_view(model);
  return model;
}

void refresh_view(UiModel& model) { model.view = derive_view(model.state, model.status, model.news); }

void update_model(UiModel& model, UiEvent event) {
  using Kind = UiEvent::Kind;
  switch (event.kind) {
    case Kind::State:
      model.state = std::move(event.state);
      refresh_view(model);
      return;
    case Kind::Status:
      model.status = std::move(event.status);
      refresh_view(model);
      return;
    case Kind::News:
      model.news = std::move(event.news);
      // The old offset belonged to the old list, so the new one starts at its top.
      model.news_scroll = 0;
      refresh_view(model);
      return;
    case Kind::CloseAfterStart:
      model.close_after_start = event.flag;
      return;
    case Kind::LinksEnabled:
      model.links_enabled = event.flag;
      return;
    case Kind::DiscordLink:
      model.discord_link = event.flag;
      return;
    case Kind::GameVersion:
      model.game_version = std::move(event.game_version);
      return;
    case Kind::Art:
    case Kind::ComeForward:
    case Kind::Quit:
      return;
  }
}

PaintContext paint_context(const UiModel& model) {
  return PaintContext{
      .install_location = borrow(model.install_location),
      .game_version = borrow(model.game_version),
      .model = model,
      .news_scroll = model.news_scroll,
      .hovered = model.hovered,
      .pressed = model.pressed,
      .overlay = model.overlay,
      .language = model.language,
      .close_after_start = model.close_after_start,
      .links_enabled = model.links_enabled,
      .discord_link = model.discord_link,
      .platform = model.platform,
  };
}

}  // namespace ov
