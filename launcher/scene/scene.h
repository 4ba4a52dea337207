// One frame's content: every text already chosen by language and shortened or
// wrapped to its width, every box in design-canvas units, and the ordered hit
// regions. The painter draws a Scene without deciding any wording or position,
// and the window hit-tests the very Scene it last drew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/hit_region.h"
#include "common/layout.h"
#include "scene/news_layout.h"

namespace ov {

// Packed 0xAABBGGRR colours (red in the lowest byte), not premultiplied.
inline constexpr std::uint32_t kMessageNormalColour = 0xff5e4033;
inline constexpr std::uint32_t kMessageWarningColour = 0xff5c53b3;
inline constexpr std::uint32_t kStatusOnlineColour = 0xff7ac058;
inline constexpr std::uint32_t kStatusOfflineColour = 0xff867fdc;
inline constexpr std::uint32_t kStatusMaintenanceColour = 0xff3aa9e0;
inline constexpr std::uint32_t kStatusNeutralColour = 0xffc7b3aa;

struct ButtonRecord {
  std::string label;
  LayoutBox box;
  HitKind kind = HitKind::None;
  std::uint8_t index = 0;
  bool active = false;  // drawn as selected
  bool enabled = false;

  friend bool operator==(const ButtonRecord&, const ButtonRecord&) = default;
};

// The status message along the bottom bar.
struct MessageRow {
  std::string title;
  std::string detail;  // right-aligned on the title's line; may be empty
  std::optional<std::string> body;
  std::optional<ButtonRecord> button;
  std::optional<float> progress;  // 0..1
  std::uint32_t colour = kMessageNormalColour;

  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// The server-status card at the top left.
struct StatusCard {
  std::string title;
  std::vector<std::string> lines;
  LayoutBox box;
  std::uint32_t colour = kStatusNeutralColour;  // the status dot

  friend bool operator==(const StatusCard&, const StatusCard&) = default;
};

// What an overlay row shows at its right, in declaration order.
struct RowValue {
  enum class Kind : std::uint8_t { Plain, Danger, Text, LanguageChips, Toggle };
  Kind kind = Kind::Plain;
  std::string text;  // Text
  bool on = false;   // Toggle

  static RowValue plain() { return {Kind::Plain, {}, false}; }
  static RowValue danger() { return {Kind::Danger, {}, false}; }
  static RowValue value_text(std::string t) { return {Kind::Text, std::move(t), false}; }
  static RowValue language_chips() { return {Kind::LanguageChips, {}, false}; }
  static RowValue toggle(bool state) { return {Kind::Toggle, {}, state}; }

  friend bool operator==(const RowValue&, const RowValue&) = default;
};

struct OverlayRow {
  std::string label;
  RowValue value;
  LayoutBox box;
  HitKind kind = HitKind::None;
  std::uint8_t index = 0;
  bool enabled = false;

  friend bool operator==(const OverlayRow&, const OverlayRow&) = default;
};

// The settings panel (level 1) or the uninstall dialog (level 2).
struct OverlayView {
  std::string title;
  std::vector<std::string> lines;  // the dialog's wrapped explanation
  std::vector<OverlayRow> rows;
  std::vector<ButtonRecord> chips;  // settings panel only
  std::string footer;               // settings panel only
  LayoutBox panel;

  friend bool operator==(const OverlayView&, const OverlayView&) = default;
};

inline constexpr LayoutBox kNewsViewport{0, 0, 0, 0, 530, 98, 246, 188};

struct Scene {
  std::vector<HitRegion> hit_regions;
  StatusCard status_card;
  std::vector<ButtonRecord> link_buttons;
  MessageRow message;
  std::string start_label;
  bool start_enabled = false;
  std::optional<OverlayView> overlay;
  // Shared with the Skin's news cache and with earlier Scenes: the list is
  // laid out again only when the posts or the language change.
  std::shared_ptr<const NewsLayout> news;
  LayoutBox news_viewport = kNewsViewport;
  std::optional<Scrollbar> scrollbar;
  float news_scroll = 0;
};

}  // namespace ov
