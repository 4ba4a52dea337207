// The window's input rules as pure functions of the model and the hit
// regions of the last painted Scene: where a pointer lands on the design
// canvas, what it hits, what a press and a release do, the hover, the wheel
// and Escape. The window's event handler applies them; nothing here touches
// a window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/hit_region.h"
#include "common/layout.h"
#include "engine/commands.h"
#include "ui/model.h"

namespace ov {

struct CanvasPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const CanvasPoint&, const CanvasPoint&) = default;
};

// A pointer in window pixels on the canvas letterboxed into a W x H frame:
// s = min(W / 860, H / 540), offsets rounded half away from zero. Points in
// the bands map outside the canvas and are still returned. None for an empty
// frame.
std::optional<CanvasPoint> frame_to_canvas(double px, double py, std::uint32_t frame_width, std::uint32_t frame_height);

// The region under a point; the first in list order decides.
struct HitResult {
  HitKind kind = HitKind::None;
  std::uint8_t index = 0;
  bool enabled = false;
  friend bool operator==(const HitResult&, const HitResult&) = default;
};
std::optional<HitResult> hit_test(std::span<const HitRegion> regions, CanvasPoint point);

// Left and top edges inside, right and bottom edges outside, rounded corners
// cut off.
bool box_contains_point(const LayoutBox& box, CanvasPoint point);

// Whether a left press here would move the window. Changes nothing, so the
// window system may ask before it decides what a press is.
bool press_starts_move(const UiModel& model, std::span<const HitRegion> regions, CanvasPoint point);

// A left press: may record the pressed target and close an overlay; true
// when the press must start a window move instead.
bool on_pointer_press(UiModel& model, std::span<const HitRegion> regions, CanvasPoint point);

// A left release: always clears the pressed target; a release on the target
// that was pressed acts on it and may return the command to send.
std::optional<ui::Command> on_pointer_release(UiModel& model, std::span<const HitRegion> regions, CanvasPoint point);

// The hovered target from a pointer at this point (none: the pointer left the
// window). True when the change must be repainted.
bool update_hover(UiModel& model, std::span<const HitRegion> regions, std::optional<CanvasPoint> point);

// Kinds from Start to Cancel show the hand cursor; the rest the arrow.
bool shows_hand_cursor(HitKind kind);

// The news card's rounded box: the wheel scrolls the news only inside it.
inline constexpr LayoutBox kNewsCardBox{16, 22, 16, 16, 516, 66, 274, 228};
inline constexpr float kWheelStep = 40;

// The wheel over the news card with no overlay open: scrolls by delta canvas
// units (positive towards the top) within 0..content - viewport. True when
// the scroll changed.
bool scroll_news(UiModel& model, CanvasPoint point, float delta, float content_height, float viewport_height);

// Escape closes the uninstall dialog to the settings panel and the panel to
// nothing. True when something closed.
bool escape_overlay(UiModel& model);

}  // namespace ov
