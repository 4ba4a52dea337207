#include "window/first_paint.h"

#include <new>
#include <utility>

#include "window/presenter.h"

namespace ov {

namespace {

std::optional<RgbaImage> new_frame(PixelSize size) {
  if (size.width == 0 || size.height == 0) return std::nullopt;
  try {
    return RgbaImage(size.width, size.height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

FirstPaint FirstPaint::start(UiModel model, std::function<Skin()> make_skin, PixelSize size, FramePainter paint) {
  auto made = std::make_unique<Made>();
  std::promise<Icon> icon;
  std::future<Icon> icon_made = icon.get_future();
  std::thread thread([out = made.get(), icon = std::move(icon), model = std::move(model),
                      make_skin = std::move(make_skin), size, paint = std::move(paint)]() mutable {
    Skin skin = make_skin();
    icon.set_value(make_window_icon(skin.mascot));
    std::optional<RgbaImage> frame = new_frame(size);
    std::optional<Scene> scene;
    if (frame) scene = paint(skin, paint_context(model), *frame);
    out->painted.emplace(PaintedAhead{std::move(model), std::move(skin), std::move(frame), std::move(scene)});
  });
  return FirstPaint(std::move(made), std::move(icon_made), std::move(thread));
}

std::optional<std::vector<std::uint8_t>> FirstPaint::icon() { return icon_.get(); }

FirstPaint::~FirstPaint() {
  if (thread_.joinable()) thread_.join();
}

PaintedAhead FirstPaint::finish() {
  thread_.join();
  return std::move(*made_->painted);
}

}  // namespace ov
