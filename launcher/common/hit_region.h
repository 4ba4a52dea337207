// The pointer targets of one frame. A Scene lists them in the order they are
// tested: the first region that contains the pointer decides, so the builder
// puts what lies on top (an open overlay, the buttons) before what lies under
// it (the panels that move the window).
#pragma once

#include <cstdint>
#include <variant>

#include "common/layout.h"

namespace ov {

struct HitCircle {
  float centre_x = 0;
  float centre_y = 0;
  float radius = 0;

  friend bool operator==(const HitCircle&, const HitCircle&) = default;
};

// Contains every point of the window, letterbox bands included.
struct WholeWindow {
  friend bool operator==(const WholeWindow&, const WholeWindow&) = default;
};

using HitShape = std::variant<LayoutBox, HitCircle, WholeWindow>;

struct HitRegion {
  HitShape shape;
  HitKind kind = HitKind::None;
  // Which link (0 create account, 1 website, 2 Discord) or which Language for
  // a chip; 0 for every kind that carries no index.
  std::uint8_t index = 0;
  bool enabled = false;

  friend bool operator==(const HitRegion&, const HitRegion&) = default;
};

}  // namespace ov
