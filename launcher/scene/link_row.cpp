/*
 * Builds a row of buttons from left to right. The entry list fixes the order, and one pass
 * measures each bold label and advances x, so a longer label moves every button after it.
 */
#include <vector>

#include "scene/scene_parts.h"

namespace ov {
namespace {

struct LinkEntry {
  TextKey key;
  HitKind kind;
  std::uint8_t index;
};

}  // namespace

std::vector<ButtonRecord> link_buttons(const SceneInputs& in) {
  std::vector<LinkEntry> entries{{TextKey::CreateAccount, HitKind::Link, 0}, {TextKey::Website, HitKind::Link, 1}};
  if (in.context.discord_link) entries.push_back({TextKey::Discord, HitKind::Link, 2});
  entries.push_back({TextKey::Settings, HitKind::Settings, 0});
  std::vector<ButtonRecord> buttons;
  float x = 92;
  for (const LinkEntry& entry : entries) {
    ButtonRecord button;
    button.label = in.text(entry.key);
    const float width = in.measure(FontWeight::Bold, button.label, 12) + 28;
    button.box = rounded(14, x, 382, width, 28);
    button.kind = entry.kind;
    button.index = entry.index;
    // Settings is the only entry that can be active, and any overlay level other than None makes
    // it so, the uninstall dialog included.
    button.active = in.context.overlay != OverlayLevel::None && entry.kind == HitKind::Settings;
    button.enabled = entry.kind == HitKind::Settings || in.context.links_enabled;
    buttons.push_back(std::move(button));
    x += width + 8;
  }
  return buttons;
}

}  // namespace ov
