/*
 * Makes the Skin, the window icon and the first frame ahead of their use, on a worker thread or,
 * without one, inside the calls that ask for them. Work holds inputs and results; icon() waits on
 * a future fulfilled between the two steps, and finish() joins before it touches the painted
 * result.
 */
#include "window/first_paint.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/log.h"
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

// What the painting takes, and what it makes, in one place that outlives
// the thread: a thread that could not be started leaves all of it here for
// the caller.
struct FirstPaint::Work {
  UiModel model;
  std::function<Skin()> make_skin;
  PixelSize size;
  FramePainter paint;
  std::promise<Icon> icon;
  std::optional<Skin> skin;  // between the two steps
  std::optional<PaintedAhead> painted;

  void make() {
    skin.emplace(make_skin());
    // Fulfilled before any painting, so icon() waits for the Skin alone.
    icon.set_value(make_window_icon(skin->mascot));
  }
  void paint_ahead() {
    std::optional<RgbaImage> frame = new_frame(size);
    std::optional<Scene> scene;
    // Must come before the moves below, which empty the model and the Skin it reads. Without a
    // frame both are still handed back, with no Scene.
    if (frame) scene = paint(*skin, paint_context(model), *frame);
    painted.emplace(PaintedAhead{std::move(model), std::move(*skin), std::move(frame), std::move(scene)});
    skin.reset();
  }
};

FirstPaint::FirstPaint(std::unique_ptr<Work> work, std::future<Icon> icon, std::thread thread)
    : work_(std::move(work)), icon_(std::move(icon)), thread_(std::move(thread)) {
  if (!thread_.joinable()) left_ = Left::Everything;
}

// Work keeps its heap address when the owner moves, so the running thread's pointer to it stays
// valid.
FirstPaint::FirstPaint(FirstPaint&& other) noexcept
    : work_(std::move(other.work_)),
      icon_(std::move(other.icon_)),
      thread_(std::move(other.thread_)),
      left_(std::exchange(other.left_, Left::Nothing)) {}

FirstPaint FirstPaint::start(UiModel model, std::function<Skin()> make_skin, PixelSize size, FramePainter paint) {
  auto work = std::make_unique<Work>(Work{std::move(model), std::move(make_skin), size, std::move(paint), {}, {}, {}});
  std::future<Icon> icon = work->icon.get_future();
  std::thread thread;
  try {
    thread = std::thread([w = work.get()] {
      w->make();
      w->paint_ahead();
    });
  } catch (const std::system_error& e) {
    log_warn("no thread for the first frame ({}): it is painted once the window is made", e.what());
  }
  return FirstPaint(std::move(work), std::move(icon), std::move(thread));
}

std::optional<std::vector<std::uint8_t>> FirstPaint::icon() {
  if (left_ == Left::Everything) {
    work_->make();
    left_ = Left::Painting;
  }
  // get() leaves the future invalid, which is what makes a second call return none.
  if (!icon_.valid()) return std::nullopt;
  return icon_.get();
}

FirstPaint::~FirstPaint() {
  // The body runs before the members are destroyed, so Work outlives the thread that uses it.
  if (thread_.joinable()) thread_.join();
}

std::optional<PaintedAhead> FirstPaint::finish() {
  if (thread_.joinable()) thread_.join();
  if (left_ == Left::Everything) work_->make();
  if (left_ != Left::Nothing) work_->paint_ahead();
  left_ = Left::Nothing;
  if (!work_) return std::nullopt;
  return std::exchange(work_->painted, std::nullopt);
}

}  // namespace ov
