// Whether a pointer target looks normal, hovered or pressed.
#pragma once

#include <cstdint>

#include "common/layout.h"

namespace ov {

enum class TargetState : std::uint8_t { Normal, Hovered, Pressed };

// A hovered or pressed target as the window's model holds it; kind None
// means nothing.
struct PointerTarget {
  HitKind kind = HitKind::None;
  std::uint8_t index = 0;
};

// Hovered when `hovered` is this kind (and, for links and language chips,
// this index); pressed when hovered and `pressed` is the same target.
// Whether the target is enabled is the painter's business, not this rule's.
TargetState target_state(PointerTarget hovered, PointerTarget pressed, HitKind kind, std::uint8_t index);

}  // namespace ov
