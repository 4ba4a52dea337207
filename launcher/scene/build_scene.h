// Turns the window's model into one frame's Scene. Runs on the main thread for
// every redraw and every snapshot; has no error path, and changes nothing but
// the Skin's news cache.
#pragma once

#include <string_view>

#include "scene/scene.h"
#include "skin/skin.h"
#include "ui/model.h"

namespace ov {

// The launcher's own version and the game's name, as the texts show them.
inline constexpr std::string_view kLauncherVersion = "0.1.0";
inline constexpr std::string_view kGameName = "Orvalis";

Scene build_scene(Skin& skin, const PaintContext& context);

}  // namespace ov
