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
//
// A thread that cannot be had (the user's process limit reached, EAGAIN) is
// no reason to go without a window: the same work is then done on the
// caller's thread, at the first of icon() and finish(), as it was before the
// painting had a thread.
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
  // Starts at once, on a thread of its own where one can be started.
  // `size` is the window's size as far as it is known before the window
  // exists; a window that comes out of another size paints its first frame
  // itself.
  static FirstPaint start(UiModel model, std::function<Skin()> make_skin, PixelSize size,
                          FramePainter paint = build_and_paint);

  FirstPaint(FirstPaint&& other) noexcept;
  FirstPaint& operator=(FirstPaint&&) = delete;
  ~FirstPaint();

  // The window icon of the Skin's mascot (make_window_icon), as soon as the
  // Skin is made; none when it cannot be made, and from a second call on.
  std::optional<std::vector<std::uint8_t>> icon();

  // Waits for the thread to end and takes what it made; none from a second
  // call on (everything was taken by the first).
  std::optional<PaintedAhead> finish();

 private:
  using Icon = std::optional<std::vector<std::uint8_t>>;
  struct Work;
  FirstPaint(std::unique_ptr<Work> work, std::future<Icon> icon, std::thread thread);

  std::unique_ptr<Work> work_;
  std::future<Icon> icon_;
  std::thread thread_;
  // What no thread does, and so icon() and finish() do here: everything,
  // or the painting once icon() has made the Skin.
  enum class Left { Nothing, Everything, Painting };
  Left left_ = Left::Nothing;
};

}  // namespace ov
