// Putting painted frames on the screen, and the launcher window's fixed
// attributes with its icon made from the mascot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/rgba_image.h"
#include "window/shell.h"

namespace ov {

inline constexpr std::uint32_t kIconSide = 64;

// The launcher window's inner size in logical units, and so its size in
// pixels on a display that does not scale.
inline constexpr PixelSize kLauncherWindowSize{860, 540};

// The window's presenting surface and the size it was last set to (0 x 0
// until the first frame), so the surface is resized only when the frame's
// size changes.
struct Presenter {
  std::unique_ptr<FrameSurface> surface;
  PixelSize last_size;
};

// Copies the premultiplied frame into the surface as 0x00RRGGBB (alpha
// dropped, the channels as painted) and presents it. One pass, no allocation.
// On a failed resize the last size stays as it was.
ov::expected<void, ShellError> present_frame(Presenter& presenter, const RgbaImage& frame);

// Has `paint` write a frame of that size straight into the surface's buffer,
// turns what it wrote into 0x00RRGGBB there (alpha dropped, the channels as
// painted: the pixels present_frame would show) and presents it. The
// painter writes every pixel. On a failed resize or a buffer not to be had,
// nothing is painted.
ov::expected<void, ShellError> paint_and_present(Presenter& presenter, PixelSize size,
                                                 const std::function<void(RgbaView)>& paint);

// The mascot fitted uniformly into 64 x 64, centred, filtered bilinearly, as
// straight (not premultiplied) RGBA bytes in row order; none for an empty
// mascot.
std::optional<std::vector<std::uint8_t>> make_window_icon(const RgbaImage& mascot);

// "Orvalis", 860 x 540 logical units, fixed size, no decorations, class,
// instance and application id "ovclient"; the icon when there is one.
WindowSpec launcher_window_spec(std::optional<std::vector<std::uint8_t>> icon);

}  // namespace ov
