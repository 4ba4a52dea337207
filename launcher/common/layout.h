// Geometry on the 860 x 540 design canvas (origin top left, y downwards) and
// the kinds of pointer targets. Shared by the scene builder, the painter and
// the window's input handling.
#pragma once

#include <cstdint>

namespace ov {

inline constexpr float kCanvasWidth = 860.0F;
inline constexpr float kCanvasHeight = 540.0F;

// A rounded box: the corner radii top-left, top-right, bottom-right,
// bottom-left, then x, y, width, height.
struct LayoutBox {
  float radius_top_left = 0;
  float radius_top_right = 0;
  float radius_bottom_right = 0;
  float radius_bottom_left = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  friend bool operator==(const LayoutBox&, const LayoutBox&) = default;
};

// The target kind of a hit region. The values are stored in the model's
// hovered and pressed pairs, so they are fixed.
enum class HitKind : std::uint8_t {
  Start = 0,
  Retry = 1,
  Close = 2,
  Minimise = 3,
  Link = 4,
  Settings = 5,
  Repair = 6,
  Uninstall = 7,
  InstallLocation = 8,
  LanguageChip = 9,
  OpenLogs = 10,
  CloseAfterStart = 11,
  UninstallKeepFiles = 12,
  UninstallEverything = 13,
  Cancel = 14,
  Inert = 15,
  WindowBody = 16,
  NewsCard = 17,
  None = 18,
};

}  // namespace ov
