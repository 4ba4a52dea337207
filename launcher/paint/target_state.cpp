/*
 * Matches one target against the hovered one, then the pressed one, keeping no state.
 */
#include "paint/target_state.h"

namespace ov {
namespace {

bool is_target(PointerTarget t, HitKind kind, std::uint8_t index) {
  // Two None kinds would compare equal, so None is ruled out first.
  if (t.kind == HitKind::None || t.kind != kind) return false;
  const bool indexed = kind == HitKind::Link || kind == HitKind::LanguageChip;
  return !indexed || t.index == index;
}

}  // namespace

TargetState target_state(PointerTarget hovered, PointerTarget pressed, HitKind kind, std::uint8_t index) {
  // A target still pressed after the pointer leaves it looks Normal.
  if (!is_target(hovered, kind, index)) return TargetState::Normal;
  return is_target(pressed, kind, index) ? TargetState::Pressed : TargetState::Hovered;
}

}  // namespace ov
