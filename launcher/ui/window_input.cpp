/*
 * Turns pointer, wheel and Escape input into changes of the model and commands for the caller to
 * send. A frame position is mapped to the canvas and then tested against the hit regions. A press
 * only records its target in model.pressed; the release acts if it lands on the same target while
 * that is enabled. The overlay level decides whether a press can move the window, whether the
 * wheel scrolls and which presses close the overlay.
 */
#include "ui/window_input.h"

#include <algorithm>
#include <cmath>

namespace ov {
namespace {

// Compares squares, which needs no root. The rim counts as inside: an offset of 3 and 4 with
// radius 5 gives 25 <= 25.
bool circle_contains(const HitCircle& c, CanvasPoint p) {
  const float dx = p.x - c.centre_x;
  const float dy = p.y - c.centre_y;
  return dx * dx + dy * dy <= c.radius * c.radius;
}

bool shape_contains(const HitShape& shape, CanvasPoint p) {
  if (const auto* box = std::get_if<LayoutBox>(&shape)) return box_contains_point(*box, p);
  if (const auto* circle = std::get_if<HitCircle>(&shape)) return circle_contains(*circle, p);
  // Such a region matches every point, so in a first-match list it hides whatever comes after it.
  return true;  // the whole window
}

// Rests on the declared order of HitKind: the overlay's kinds must stay together between Settings
// and Inert.
bool is_overlay_kind(HitKind kind) { return kind >= HitKind::Settings && kind <= HitKind::Inert; }

// Links and language chips are several targets of one kind.
bool index_matters(HitKind kind) { return kind == HitKind::Link || kind == HitKind::LanguageChip; }

// A disabled region in front gives no hit at all; the search does not go on to an enabled one
// behind it.
std::optional<HitResult> acceptable(std::span<const HitRegion> regions, CanvasPoint point) {
  auto hit = hit_test(regions, point);
  if (hit && hit->enabled) return hit;
  return std::nullopt;
}

void record_press(UiModel& model, const HitResult& hit) { model.pressed = {hit.kind, hit.index}; }

bool screen_offers_retry(const ViewState& view) {
  return view.screen.kind == ScreenView::Kind::UpdateFailed || view.screen.kind == ScreenView::Kind::NoHost;
}

// Links 0 and 1 need links_enabled, while link 2 depends on discord_link alone. Higher indexes
// give no command.
std::optional<ui::Command> open_link(const UiModel& model, std::uint8_t index) {
  if (index == 2) return model.discord_link ? std::optional(ui::Command::open_link(LinkKind::Discord)) : std::nullopt;
  if (index > 1 || !model.links_enabled) return std::nullopt;
  return ui::Command::open_link(index == 0 ? LinkKind::CreateAccount : LinkKind::Website);
}

std::optional<ui::Command> confirm_uninstall(UiModel& model, bool keep_user_files) {
  // Also stops a second confirmation, since the uninstalling state set below derives
  // actions_enabled as false.
  if (!model.view.actions_enabled) return std::nullopt;
  model.overlay = OverlayLevel::None;
  // The uninstalling screen shows at once, before the engine says so.
  model.state = EngineState::uninstalling();
  // The state was written without update_model, so the view has to be derived here.
  refresh_view(model);
  return ui::Command::uninstall(keep_user_files);
}

// What a completed click on a target does, by its kind.
std::optional<ui::Command> activate(UiModel& model, const HitResult& hit) {
  using Kind = ui::Command::Kind;
  const ViewState& view = model.view;
  switch (hit.kind) {
    case HitKind::Start:
      // The view is asked again because the regions may come from an older frame than the current
      // view.
      return view.start_enabled ? std::optional(ui::Command::of(Kind::Start)) : std::nullopt;
    case HitKind::Retry:
      return screen_offers_retry(view) ? std::optional(ui::Command::of(Kind::Retry)) : std::nullopt;
    case HitKind::Close:
      return ui::Command::of(Kind::Close);
    case HitKind::Minimise:
      return ui::Command::of(Kind::Minimize);
    case HitKind::Link:
      return open_link(model, hit.index);
    case HitKind::Settings:
      model.overlay = model.overlay == OverlayLevel::None ? OverlayLevel::Settings : OverlayLevel::None;
      return std::nullopt;
    case HitKind::Repair:
      if (!view.actions_enabled) return std::nullopt;
      model.overlay = OverlayLevel::None;
      return ui::Command::of(Kind::Repair);
    case HitKind::Uninstall:
      if (view.actions_enabled) model.overlay = OverlayLevel::UninstallDialog;
      return std::nullopt;
    case HitKind::InstallLocation:
      return view.actions_enabled ? std::optional(ui::Command::of(Kind::SetInstallLocation)) : std::nullopt;
    case HitKind::LanguageChip:
      // Even indexes choose English and odd ones Portuguese, so chip 0 is En and chip 1 is PtBr.
      model.language = (hit.index & 1) == 0 ? Language::En : Language::PtBr;
      return ui::Command::set_language(model.language);
    case HitKind::OpenLogs:
      return ui::Command::of(Kind::OpenLogs);
    case HitKind::CloseAfterStart:
      // The model flips first, so the command carries the new value.
      model.close_after_start = !model.close_after_start;
      return ui::Command::set_close_after_start(model.close_after_start);
    case HitKind::UninstallKeepFiles:
      return confirm_uninstall(model, true);
    case HitKind::UninstallEverything:
      return confirm_uninstall(model, false);
    case HitKind::Cancel:
      model.overlay = OverlayLevel::Settings;
      return std::nullopt;
    case HitKind::Inert:
    case HitKind::WindowBody:
    case HitKind::NewsCard:
    case HitKind::None:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// For a 1720 x 1200 frame on the 860 x 540 canvas the scales are 2 and about 2.22, so s is 2, ox
// is 0 and oy is 60. The pointer (860, 600) then maps to (430, 270).
std::optional<CanvasPoint> frame_to_canvas(double px, double py, std::uint32_t frame_width,
                                           std::uint32_t frame_height) {
  // An empty side would make the scale zero, and the result is divided by it.
  if (frame_width == 0 || frame_height == 0) return std::nullopt;
  const float w = static_cast<float>(frame_width);
  const float h = static_cast<float>(frame_height);
  const float sx = w / kCanvasWidth;
  const float sy = h / kCanvasHeight;
  // std::min returns its first argument when the second is NaN, so only a NaN in sx needs a case
  // of its own.
  const float s = std::isnan(sx) ? sy : std::min(sx, sy);
  const float ox = std::round((w - kCanvasWidth * s) * 0.5F);
  const float oy = std::round((h - kCanvasHeight * s) * 0.5F);
  return CanvasPoint{(static_cast<float>(px) - ox) / s, (static_cast<float>(py) - oy) / s};
}

// A disabled region is returned too, so callers must check enabled before they act.
std::optional<HitResult> hit_test(std::span<const HitRegion> regions, CanvasPoint point) {
  for (const HitRegion& region : regions)
    if (shape_contains(region.shape, point)) return HitResult{region.kind, region.index, region.enabled};
  return std::nullopt;
}

bool box_contains_point(const LayoutBox& box, CanvasPoint p) {
  if (p.x < box.x || p.y < box.y || p.x >= box.x + box.width || p.y >= box.y + box.height) return false;
  struct Corner {
    float radius;
    bool left;
    bool top;
  };
  const Corner corners[] = {{box.radius_top_left, true, true},
                            {box.radius_top_right, false, true},
                            {box.radius_bottom_right, false, false},
                            {box.radius_bottom_left, true, false}};
  // dx and dy are the distances inwards from the two edges that meet at the corner. Only a point
  // within r of both can be cut off. With r = 16, a point 2 in from each edge gives 196 + 196 >
  // 256 and is outside, while 5 in gives 121 + 121 and is inside. A radius of 0 cuts nothing.
  for (const Corner& c : corners) {
    const float dx = c.left ? p.x - box.x : box.x + box.width - p.x;
    const float dy = c.top ? p.y - box.y : box.y + box.height - p.y;
    const float r = c.radius;
    if (dx < r && dy < r && (r - dx) * (r - dx) + (r - dy) * (r - dy) > r * r) return false;
  }
  return true;
}

bool press_starts_move(const UiModel& model, std::span<const HitRegion> regions, CanvasPoint point) {
  if (model.overlay != OverlayLevel::None) return false;
  const auto hit = acceptable(regions, point);
  return hit && (hit->kind == HitKind::WindowBody || hit->kind == HitKind::NewsCard);
}

bool on_pointer_press(UiModel& model, std::span<const HitRegion> regions, CanvasPoint point) {
  // A press that moves the window records no target.
  if (press_starts_move(model, regions, point)) return true;
  const auto hit = hit_test(regions, point);
  const bool usable = hit && hit->enabled;
  if (model.overlay == OverlayLevel::None) {
    if (usable) record_press(model, *hit);
    return false;
  }
  // Any press on the overlay, even on a disabled or inert part, keeps it open. Settings counts as
  // well: closing the overlay on its press would make the release toggle it open again.
  if (hit && is_overlay_kind(hit->kind)) {
    if (usable) record_press(model, *hit);
    return false;
  }
  // A press outside the overlay closes it; the window's own buttons still
  // take the press, so their release acts.
  model.overlay = OverlayLevel::None;
  // Other targets are not recorded, so the click that closes the overlay does not also press Start
  // behind it.
  if (usable && (hit->kind == HitKind::Close || hit->kind == HitKind::Minimise)) record_press(model, *hit);
  return false;
}

std::optional<ui::Command> on_pointer_release(UiModel& model, std::span<const HitRegion> regions, CanvasPoint point) {
  // Cleared before any check, so each early return below also leaves nothing pressed.
  const HitTarget pressed = std::exchange(model.pressed, HitTarget{});
  if (pressed.kind == HitKind::None) return std::nullopt;
  const auto hit = hit_test(regions, point);
  if (!hit || hit->kind != pressed.kind || !hit->enabled) return std::nullopt;
  // Pressing one link and releasing on another has the same kind but must not act.
  if (index_matters(hit->kind) && hit->index != pressed.index) return std::nullopt;
  return activate(model, *hit);
}

bool update_hover(UiModel& model, std::span<const HitRegion> regions, std::optional<CanvasPoint> point) {
  HitTarget next;
  if (point)
    if (const auto hit = acceptable(regions, *point)) next = {hit->kind, hit->index};
  const HitTarget old = std::exchange(model.hovered, next);
  // With None on either side, the hover changed unless both are None.
  if (old.kind == HitKind::None || next.kind == HitKind::None)
    return !(old.kind == HitKind::None && next.kind == HitKind::None);
  if (old.kind != next.kind) return true;
  return index_matters(next.kind) && old.index != next.index;
}

// Rests on the order of HitKind as well: kinds from Inert onwards get the arrow.
bool shows_hand_cursor(HitKind kind) { return kind < HitKind::Inert; }

bool scroll_news(UiModel& model, CanvasPoint point, float delta, float content_height, float viewport_height) {
  if (model.overlay != OverlayLevel::None || !box_contains_point(kNewsCardBox, point)) return false;
  const float old = model.news_scroll;
  // With content 500 and viewport 200 the limit is 300: from 280, a delta of -40 gives 320, cut to
  // 300. Content shorter than the viewport makes the limit 0. An old offset beyond the limit is
  // pulled back even by a delta of 0.
  const float next = std::min(std::max(content_height - viewport_height, 0.0F), std::max(old - delta, 0.0F));
  model.news_scroll = next;
  return next != old;
}

// Goes back one level at a time, so leaving the uninstall dialog altogether takes two presses.
bool escape_overlay(UiModel& model) {
  switch (model.overlay) {
    case OverlayLevel::UninstallDialog:
      model.overlay = OverlayLevel::Settings;
      return true;
    case OverlayLevel::Settings:
      model.overlay = OverlayLevel::None;
      return true;
    case OverlayLevel::None:
      return false;
  }
  return false;
}

}  // namespace ov
