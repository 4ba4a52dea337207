// Painting one Scene into a frame of any size: the only place where the
// window's look (every colour, line width, font size and gradient) is decided.
//
// The frame is drawn in two layers. The background (window body, glow, art,
// the white window shapes and their soft drop shadow) costs the most and is
// kept in the Skin's BackgroundCache; it is made again only when the frame
// size, the platform look or the art changes. Everything else is painted anew
// over a copy of it for every frame. Main thread only.
#pragma once

#include <cstdint>

#include "common/rgba_image.h"
#include "paint/paint_target.h"
#include "paint/target_state.h"
#include "scene/scene.h"
#include "skin/skin.h"
#include "ui/model.h"

namespace ov {

// Overwrites every pixel of the frame (at least 1 x 1) with the Scene as the
// context shows it. Changes nothing of the Skin but its background cache and,
// once the cache holds the art scaled, its decoded art when that can be
// decoded again (decoded_art); reads nothing of the Scene's hit regions.
void paint_scene(Skin& skin, const PaintContext& context, const Scene& scene, RgbaView frame);

// paint_scene for a frame painted only once, as a snapshot is: the same
// pixels, with the background painted straight into the frame rather than
// into the cache and copied, and the cache left as it was.
void paint_scene_once(Skin& skin, const PaintContext& context, const Scene& scene, RgbaImage& frame);

// A link-row, message or chip button: its gradient by hover, press and
// active, its outline and its centred label (greyed when disabled).
void paint_button(const PaintTarget& target, const ButtonRecord& button, const PaintContext& context);

// The hover rule for the context's hovered and pressed targets.
TargetState target_state(const PaintContext& context, HitKind kind, std::uint8_t index);

// The drop shadow's blur radius in whole pixels for a canvas scale: five
// canvas units, rounded half away from zero, never below one pixel.
std::uint32_t shadow_blur_radius(float scale);

}  // namespace ov
