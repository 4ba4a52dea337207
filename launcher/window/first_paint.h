// The window's first frame, painted on a thread of its own while the window
// system and the display connection come up: making the Skin (decoding its
// art and the mascot) and painting need neither, and together they cost more
// than bringing both up.
//
// Threads: start() hands the model and the making of the Skin to a new
// thread, which owns them, the frame and its Scene until finish() joins it
// and hands all of them back; nothing is shared while it paints. The window
// icon, made from the Skin's mascot before the painting starts, is handed
// over on its own (icon()), so that the window can be made while the frame
// is painted. A FirstPaint dropped without finish() joins its thread all the
// same, so a run that ends early (no display, no window) never leaves one
// painting behind.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/rgba_image.h"
#include "scene/scene.h"
#include "skin/skin.h"
#include "ui/model.h"
#include "window/shell.h"

namespace ov {

// Paints one frame of the model into the image and returns the Scene it
// painted, so the pointer is tested against what is on screen. Tests give a
// cheaper one.
using FramePainter = std::function<Scene(Skin&, const PaintContext&, RgbaView)>;
Scene build_and_paint(Skin& skin, const PaintContext& context, RgbaView frame);

// What the thread made, handed back whole.
struct PaintedAhead {
  UiModel model;
  Skin skin;
  // The first frame and the Scene it shows; none when a frame of that size
  // could not be made.
  std::optional<RgbaImage> frame;
  std::optional<Scene> scene;
};

class FirstPaint {
 public:
  // Starts at once. `size` is the window's size as far as it is known before
  // the window exists; a window that comes out of another size paints its
  // first frame itself.
  static FirstPaint start(UiModel model, std::function<Skin()> make_skin, PixelSize size,
                          FramePainter paint = build_and_paint);

  FirstPaint(FirstPaint&&) noexcept = default;
  FirstPaint& operator=(FirstPaint&&) = delete;
  ~FirstPaint();

  // The window icon of the Skin's mascot (make_window_icon), as soon as the
  // Skin is made; none when it cannot be made. Once only, before finish().
  std::optional<std::vector<std::uint8_t>> icon();

  // Waits for the thread to end and takes what it made. Once only.
  PaintedAhead finish();

 private:
  struct Made {
    std::optional<PaintedAhead> painted;
  };
  using Icon = std::optional<std::vector<std::uint8_t>>;
  FirstPaint(std::unique_ptr<Made> made, std::future<Icon> icon, std::thread thread)
      : made_(std::move(made)), icon_(std::move(icon)), thread_(std::move(thread)) {}

  std::unique_ptr<Made> made_;
  std::future<Icon> icon_;
  std::thread thread_;
};

}  // namespace ov
