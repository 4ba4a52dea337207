// The window's own colours and boxes that the scene and its background
// layer both paint with, so that a change of one is a change of both.
// Private to this folder.
#pragma once

#include "common/layout.h"
#include "paint/color.h"

namespace ov::paint_detail {

inline constexpr PackedColor kWhite = rgb(0xffffff);
inline constexpr PackedColor kShapeOutline = rgb(0x5e6b8b);
inline constexpr PackedColor kThinOutline = rgb(0x91a0c1);
inline constexpr PackedColor kShadow = rgb(0x10162a);
inline constexpr PackedColor kBodyTop = rgb(0x2c3654);
inline constexpr PackedColor kBodyBottom = rgb(0x1b2238);
inline constexpr PackedColor kGlowCentre = rgb(0x46547a, 150);
inline constexpr PackedColor kGlowEdge = rgb(0x46547a, 0);
inline constexpr PackedColor kVignetteCentre = rgb(0x10162a, 70);
inline constexpr PackedColor kVignetteEdge = rgb(0x10162a, 0);

inline constexpr LayoutBox kMainPanel{170, 40, 170, 40, 36, 34, 788, 396};
inline constexpr LayoutBox kBottomBar{35, 35, 35, 35, 120, 444, 620, 70};
inline constexpr LayoutBox kArtBox{163, 33, 163, 33, 43, 41, 774, 382};

}  // namespace ov::paint_detail
