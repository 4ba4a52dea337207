// The steps of build_scene, one file each, and what they share. Internal to
// the scene library: nothing outside it includes this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.h"
#include "skin/skin.h"
#include "text/text_layout.h"
#include "text/text_table.h"
#include "ui/model.h"

namespace ov {

constexpr LayoutBox rounded(float radius, float x, float y, float width, float height) {
  return {radius, radius, radius, radius, x, y, width, height};
}

// What one build reads: the Skin to measure with, the context and, through
// it, the view, in the context's language.
struct SceneInputs {
  Skin& skin;
  const PaintContext& context;
  const ViewState& view = context.model.view;
  Language language = context.language;

  std::string text(TextKey key) const { return std::string(ui_text(key, language)); }
  float measure(FontWeight weight, std::string_view s, float size) const { return measure_text(skin, weight, s, size); }
  std::string shorten(FontWeight weight, std::string_view s, float size, float width) const {
    return ellipsize(skin, weight, s, size, width);
  }
};

// The link row: the account, website and (when known) Discord links, then
// Settings.
std::vector<ButtonRecord> link_buttons(const SceneInputs& in);

// The status message along the bottom bar, by the view's screen.
MessageRow status_message(const SceneInputs& in);

// The settings panel or the uninstall dialog, by the overlay level.
std::optional<OverlayView> overlay_view(const SceneInputs& in);

// The server-status card, by the view's status.
StatusCard status_card(const SceneInputs& in);

}  // namespace ov
